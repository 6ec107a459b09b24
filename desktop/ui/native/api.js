// The one path from a page to the policy service. Inside the desktop shell every request is
// one call of the native proxy, which holds the service's address and token; the page never
// sees the token. Only a page opened outside the shell (the dev server) talks to the service
// itself, with what configureServiceClient was given.
import { inDesktopShell } from './bridge.js';
import { velmoranApiProxy } from './commands.js';
import { errorText } from './errors.js';

let baseUrl = 'http://127.0.0.1:7523';
let token = '';

export function configureServiceClient(url, newToken) {
  baseUrl = String(url ?? '').replace(/\/$/, '');
  token = newToken ?? '';
}

export function insideDesktopShell() {
  return inDesktopShell();
}

const REASONS = {
  400: 'Bad Request',
  401: 'Unauthorized',
  403: 'Forbidden',
  404: 'Not Found',
  409: 'Conflict',
  500: 'Internal Server Error',
  502: 'Bad Gateway',
  503: 'Service Unavailable',
  504: 'Gateway Timeout',
};

async function directRequest(method, path, bodyText) {
  const headers = { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' };
  const res = await fetch(baseUrl + path, { method, headers, body: bodyText ?? undefined });
  if (res.status < 200 || res.status > 299) {
    let text = res.statusText || REASONS[res.status] || '';
    try {
      const reply = await res.json();
      if (reply && typeof reply.error === 'string') text = reply.error;
    } catch {
      // Not JSON: the status's reason text stands.
    }
    throw new Error(`HTTP ${res.status}: ${text}`);
  }
  return res.json();
}

export async function serviceRequest(method, path, body) {
  const bodyText = body === undefined ? null : JSON.stringify(body);
  if (!inDesktopShell()) return directRequest(method, path, bodyText);
  let reply;
  try {
    reply = await velmoranApiProxy({ method, path, body: bodyText });
  } catch (err) {
    throw new Error(errorText(err));
  }
  return JSON.parse(reply);
}

// Keys whose value is undefined are left out of the body.
function fields(object) {
  return Object.fromEntries(Object.entries(object).filter(([, v]) => v !== undefined));
}

export const getStatus = () => serviceRequest('GET', '/api/status');
export const listPendingPrompts = async () => (await serviceRequest('GET', '/api/prompts/pending'))?.prompts;
// Ids go into paths percent-encoded, so an id can never reach another route.
const seg = (id) => encodeURIComponent(String(id));

export const decidePrompt = (id, decision, scope, ttlSecs) =>
  serviceRequest('POST', `/api/prompts/${seg(id)}/decide`, fields({ decision, scope, ttl_secs: ttlSecs }));
export const listRules = async () => (await serviceRequest('GET', '/api/rules'))?.rules;
export const createRule = (rule) => serviceRequest('POST', '/api/rules', rule);
export const updateRule = (id, rule) => serviceRequest('PUT', `/api/rules/${seg(id)}`, rule);
export const deleteRule = (id) => serviceRequest('DELETE', `/api/rules/${seg(id)}`);
export const toggleRule = (id, enabled) => serviceRequest('POST', `/api/rules/${seg(id)}/toggle`, { enabled });
export const listGrants = async () => (await serviceRequest('GET', '/api/grants'))?.grants;
export const revokeGrant = (id) => serviceRequest('DELETE', `/api/grants/${seg(id)}`);
export const getKillSwitch = () => serviceRequest('GET', '/api/killswitch');
export const setKillSwitch = (enabled) => serviceRequest('POST', '/api/killswitch', { enabled });
export const getOnlineMode = () => serviceRequest('GET', '/api/online-mode');
export const setOnlineMode = (mode, ttlSecs) =>
  serviceRequest('POST', '/api/online-mode', fields({ mode, ttl_secs: ttlSecs }));
export const inspectAction = (actionType, subject, toolName, params) =>
  serviceRequest('POST', '/api/inspect', fields({ action_type: actionType, subject, tool_name: toolName, params }));
export const applyPreset = (preset, workspaceRoot) =>
  serviceRequest('POST', '/api/presets/apply', fields({ preset, workspace_root: workspaceRoot }));
export const getImmutableRules = () => serviceRequest('GET', '/api/immutable-rules');
export const getVaultStatus = () => serviceRequest('GET', '/api/vault/status');

export function auditQueryText({ limit, offset, action_type: actionType, subject } = {}) {
  const query = new URLSearchParams();
  query.append('limit', String(limit));
  if (offset !== undefined && offset !== null && offset !== 0) query.append('offset', String(offset));
  if (typeof actionType === 'string' && actionType) query.append('action_type', actionType);
  if (typeof subject === 'string' && subject) query.append('subject', subject);
  return query.toString();
}

export const queryAudit = (query) => serviceRequest('GET', `/api/audit?${auditQueryText(query)}`);

// Outside the shell only: EventSource cannot send a header, so the stream is read with fetch
// and re-opened after a drop the way an event source would (after 3 s).
export function followServiceEvents(callback) {
  if (inDesktopShell()) return () => {};
  let stopped = false;
  let controller = null;
  const deliver = (data) => {
    let event;
    try {
      event = JSON.parse(data);
    } catch {
      return;
    }
    callback(event);
  };
  const readStream = async () => {
    controller = new AbortController();
    const res = await fetch(`${baseUrl}/api/events`, {
      headers: { Authorization: `Bearer ${token}`, Accept: 'text/event-stream' },
      signal: controller.signal,
    });
    if (!res.ok || !res.body) return;
    const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
    let buffer = '';
    let data = [];
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      buffer += value;
      let cut;
      while ((cut = buffer.search(/\r\n|\r|\n/)) >= 0) {
        const line = buffer.slice(0, cut);
        buffer = buffer.slice(cut + (buffer.startsWith('\r\n', cut) ? 2 : 1));
        if (line === '') {
          if (data.length) deliver(data.join('\n'));
          data = [];
        } else if (line.startsWith('data:')) {
          data.push(line.slice(line.startsWith('data: ') ? 6 : 5));
        }
      }
    }
  };
  (async () => {
    while (!stopped) {
      try {
        await readStream();
      } catch {
        // Dropped or refused: try again like an event source.
      }
      if (!stopped) await new Promise((resolve) => setTimeout(resolve, 3000));
    }
  })();
  return () => {
    stopped = true;
    controller?.abort();
  };
}
