// What a prompt card says about one pending prompt: risk, the sentence, the detail box and
// the expiry countdown. Shared by the approval overlay and the pending approvals view.

const RISK = {
  exec: { label: 'High Risk', color: '#e53935' },
  fs_write: { label: 'Medium', color: '#f57c00' },
  fs_read: { label: 'Low', color: '#388e3c' },
  net_connect: { label: 'Medium', color: '#f57c00' },
  config_change: { label: 'High Risk', color: '#e53935' },
  secrets_use: { label: 'Critical', color: '#b71c1c' },
  persistence: { label: 'Critical', color: '#b71c1c' },
};
const UNKNOWN_RISK = { label: 'Unknown', color: '#757575' };

const PHRASES = {
  exec: 'run a shell command',
  fs_write: 'write files',
  fs_read: 'read files',
  net_connect: 'access the internet',
  config_change: 'change configuration',
  secrets_use: 'access secrets',
  persistence: 'make persistent changes',
};

export function riskOf(actionType) {
  return Object.hasOwn(RISK, actionType) ? RISK[actionType] : UNKNOWN_RISK;
}

export function actionPhrase(actionType) {
  if (Object.hasOwn(PHRASES, actionType)) return PHRASES[actionType];
  return String(actionType ?? 'unknown').replaceAll('_', ' ');
}

function paramsOf(prompt) {
  const params = prompt?.request?.params;
  return params !== null && typeof params === 'object' && !Array.isArray(params) ? params : {};
}

// The first of `keys` that is present (not null); undefined when none is.
function firstPresent(params, keys) {
  for (const key of keys) {
    if (Object.hasOwn(params, key) && params[key] !== null && params[key] !== undefined) return params[key];
  }
  return undefined;
}

const COMMAND_KEYS = ['command', 'cmd', 'script'];
const PATH_KEYS = ['path', 'file_path', 'target', 'directory'];
const HOST_KEYS = ['host', 'url'];

// Characters that change how text reads without showing themselves: C0 and C1 controls (a
// line break stays one), bidirectional controls and invisible format characters. Each is shown
// as its code, so that what is approved is what was read.
const HIDDEN_CHARS =
  /[\u0000-\u0009\u000B-\u001F\u007F-\u009F\u00AD\u061C\u180E\u200B-\u200F\u2028-\u202E\u2060-\u2069\uFEFF]/gu;
const NAMED_CHARS = { '\t': '\\t', '\r': '\\r', '\u001b': '\\e' };

export function visibleText(text) {
  return String(text ?? '').replace(
    HIDDEN_CHARS,
    (c) => NAMED_CHARS[c] ?? `\\u{${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}}`,
  );
}

// {kind: 'command' | 'text', text, folder?} or null when there is no detail box; an exec
// names the folder it runs in, which is often why it asked.
export function promptDetail(prompt) {
  const params = paramsOf(prompt);
  if (prompt?.action_type === 'exec') {
    const command = firstPresent(params, COMMAND_KEYS);
    const cwd = firstPresent(params, ['cwd', 'workdir']);
    if (typeof command === 'string') {
      return { kind: 'command', text: command, folder: typeof cwd === 'string' ? cwd : null };
    }
  }
  const path = firstPresent(params, PATH_KEYS);
  if (typeof path === 'string') return { kind: 'text', text: path };
  const host = firstPresent(params, HOST_KEYS);
  if (typeof host === 'string') return { kind: 'text', text: host };
  const description = prompt?.request?.description;
  if (typeof description === 'string' && description !== '') return { kind: 'text', text: description };
  return null;
}

// The "in ..." part of the sentence, or null.
export function promptLocation(prompt) {
  const params = paramsOf(prompt);
  const path = firstPresent(params, PATH_KEYS);
  if (typeof path === 'string') {
    const pieces = path.replaceAll('\\', '/').split('/').filter(Boolean);
    return pieces.length > 2 ? pieces.slice(-2).join('/') : path;
  }
  const host = firstPresent(params, HOST_KEYS);
  return typeof host === 'string' ? host : null;
}

// {text, urgent}: "Expired", "42s" (urgent under a minute) or "2 min".
export function expiryText(expiresAt, now = Date.now()) {
  const left = Date.parse(expiresAt) - now;
  if (!(left > 0)) return { text: 'Expired', urgent: false };
  const secs = Math.ceil(left / 1000);
  if (secs < 60) return { text: `${secs}s`, urgent: true };
  return { text: `${Math.ceil(secs / 60)} min`, urgent: false };
}

// "just now", "1 minute ago", "5 minutes ago", "1 hour ago", "24 hours ago".
export function relativeAgo(isoText, now = Date.now()) {
  const ms = now - Date.parse(isoText);
  if (!(ms >= 60_000)) return 'just now';
  const minutes = Math.floor(ms / 60_000);
  if (minutes < 60) return minutes === 1 ? '1 minute ago' : `${minutes} minutes ago`;
  const hours = Math.floor(minutes / 60);
  return hours === 1 ? '1 hour ago' : `${hours} hours ago`;
}

// The four decision buttons: label, what is sent, whether it asks first.
export const CHOICES = [
  { key: 'allow', label: 'Allow', decision: 'allow', scope: 'once', className: 'btn-success' },
  {
    key: 'always_allow',
    label: 'Always Allow',
    decision: 'allow',
    scope: 'always',
    confirm: true,
    className: 'btn-secondary',
  },
  { key: 'deny', label: 'Deny', decision: 'deny', scope: 'once', className: 'btn-warning' },
  {
    key: 'always_deny',
    label: 'Always Deny',
    decision: 'deny',
    scope: 'always_deny',
    confirm: true,
    className: 'btn-secondary',
  },
];

const COVERS = {
  exec: 'every shell command',
  fs_write: 'every file write',
  fs_read: 'every file read',
  net_connect: 'every internet connection',
  agent_spawn: 'every new agent',
  config_change: 'every configuration change',
  secrets_use: 'every use of a secret',
  persistence: 'every persistent change',
};

// What a grant or an "always" decision covers, in words: it matches by action type and tool,
// whatever the command, file or host.
export function grantCoverage(spec) {
  const action = typeof spec?.action_type === 'string' ? spec.action_type : 'unknown';
  const what =
    action === 'unknown'
      ? 'every action'
      : Object.hasOwn(COVERS, action)
        ? COVERS[action]
        : `every ${actionPhrase(action)} action`;
  const tool = spec?.tool_name;
  const by = typeof tool === 'string' && tool !== '' && tool !== '*' ? ` through the "${visibleText(tool)}" tool` : '';
  return `${what}${by}, anywhere`;
}

// The sentence that confirms an "always" choice for `prompt`.
export function alwaysText(choiceKey, prompt) {
  const covers = grantCoverage({ action_type: prompt?.action_type, tool_name: prompt?.request?.tool_name });
  if (choiceKey === 'always_deny') {
    return `Deny ${covers} — not only this one? This adds a deny rule that stays until you delete it in Tools & Permissions.`;
  }
  return `Allow ${covers} — not only this one? This grant never expires; revoke it under Active Grants in Tools & Permissions.`;
}

// The service stores nothing lasting for "always_deny"; this rule keeps the promise that
// future requests of this type are denied. It outranks the ordinary rule precedences so
// the prompt rule that asked cannot win over it.
export const ALWAYS_DENY_PRECEDENCE = 1000;

export function alwaysDenyRule(prompt) {
  const tool = prompt?.request?.tool_name;
  return {
    effect: 'deny',
    action_type: prompt.action_type,
    subject: '*',
    precedence: ALWAYS_DENY_PRECEDENCE,
    enabled: true,
    target_spec: typeof tool === 'string' && tool !== '' ? { tool_name: tool } : {},
    scope: {},
    notes: `Always Deny from an approval prompt (${actionPhrase(prompt.action_type)})`,
  };
}
