// The one path from a page to the native side, so that no page sees which transport carries
// its calls: the gtk web view's script message handler, or fetch + server-sent events of the
// browser backend. Screens call commands through commands.js and listen through the hooks.
import { errorText } from './errors.js';

const EVENT_NAME = /^[A-Za-z0-9\-/:_]+$/;

// Pages are named by the window table of the application configuration.
const WINDOW_BY_PAGE = new Map([
  ['/', 'main'],
  ['/index', 'main'],
  ['/prompt-overlay', 'prompt-overlay'],
  ['/reminder-overlay', 'reminder-overlay'],
]);

function gtkHandler() {
  return globalThis.window?.webkit?.messageHandlers?.quenmarle;
}

// 'gtk', 'http', or null when the page runs outside the shell (the dev server in a
// plain browser).
export function transport() {
  if (gtkHandler()) return 'gtk';
  return import.meta.env.DEV ? null : 'http';
}

export function inDesktopShell() {
  return transport() !== null;
}

export function windowLabel() {
  const injected = globalThis.window?.__QUENMARLE_WINDOW__;
  if (typeof injected === 'string' && injected) return injected;
  let path = globalThis.location?.pathname ?? '/';
  if (path.length > 1 && path.endsWith('/')) path = path.slice(0, -1);
  if (path.endsWith('.html')) path = path.slice(0, -'.html'.length);
  // Unknown paths are answered with the main page.
  return WINDOW_BY_PAGE.get(path) ?? 'main';
}

let nextId = 1;
const pending = new Map();

// The browser tab's sign-in is gone (the app quit or restarted since): every call would fail.
const endedHandlers = new Set();
let sessionEnded = null;

function markSessionEnded(reason = 'ended') {
  if (sessionEnded) return;
  sessionEnded = reason;
  for (const handler of [...endedHandlers]) handler(reason);
}

// Calls `handler` with 'ended' or 'quit' once the browser tab's session has ended (at once if
// it has); returns the function that stops that.
export function onSessionEnded(handler) {
  if (sessionEnded) handler(sessionEnded);
  endedHandlers.add(handler);
  return () => endedHandlers.delete(handler);
}

// Whether this tab's sign-in still holds: 'live', 'ended' (an instance answers that does not
// know it) or 'down' (no instance answers).
export async function probeSession() {
  try {
    const res = await fetch('/index.html', { method: 'HEAD', credentials: 'same-origin', cache: 'no-store' });
    return res.status === 401 ? 'ended' : 'live';
  } catch {
    return 'down';
  }
}

async function invokeOverHttp(call) {
  let res;
  try {
    res = await fetch('/__bridge/invoke', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(call),
      credentials: 'same-origin',
      cache: 'no-store',
    });
  } catch (err) {
    throw errorText(err);
  }
  if (res.status === 401) {
    markSessionEnded();
    throw 'This session has ended: Quenmarle was closed or restarted since this tab signed in';
  }
  if (!res.ok) throw `HTTP ${res.status}`;
  let reply;
  try {
    reply = await res.json();
  } catch (err) {
    throw `Malformed bridge reply: ${errorText(err)}`;
  }
  if (reply && reply.ok === true) return reply.value ?? null;
  throw typeof reply?.error === 'string' ? reply.error : 'Malformed bridge reply';
}

// Calls a native command (or a "shell:" operation) with one object of named
// arguments. Resolves with the JSON result; rejects with the error text.
export function invoke(cmd, args = {}) {
  const call = { id: nextId++, cmd, args: args ?? {}, window: windowLabel() };
  switch (transport()) {
    case 'gtk':
      return new Promise((resolve, reject) => {
        pending.set(call.id, { resolve, reject });
        try {
          gtkHandler().postMessage(JSON.stringify(call));
        } catch (err) {
          pending.delete(call.id);
          reject(errorText(err));
        }
      });
    case 'http':
      return invokeOverHttp(call);
    default:
      return Promise.reject('The desktop shell is not available');
  }
}

const listeners = new Map();

function deliver(message) {
  if (!message || typeof message.event !== 'string') return;
  const handlers = listeners.get(message.event);
  if (!handlers) return;
  const event = { event: message.event, payload: message.payload ?? null };
  for (const handler of [...handlers]) {
    try {
      handler(event);
    } catch (err) {
      console.error(`listener of ${message.event} failed:`, err);
    }
  }
}

let stream = null;

// Resolves once the event stream is open, so that nothing sent after `await
// listen(...)` is missed.
function openEventStream() {
  if (stream) return stream.ready;
  const source = new EventSource(`/__bridge/events?window=${encodeURIComponent(windowLabel())}`);
  let markReady;
  const ready = new Promise((resolve) => {
    markReady = resolve;
  });
  source.addEventListener('open', () => markReady());
  source.addEventListener('error', () => {
    markReady();
    // The stream breaks when the instance ends; whether the session went with it, the page
    // learns at once rather than at its next call.
    probeSession().then((state) => {
      if (state === 'ended') markSessionEnded();
    });
  });
  source.addEventListener('message', (e) => {
    let message;
    try {
      message = JSON.parse(e.data);
    } catch {
      console.error('malformed event from the shell');
      return;
    }
    deliver(message);
  });
  stream = { source, ready };
  return ready;
}

// Registers a handler for a native or page event; it receives {event, payload}.
// Resolves with the function that stops listening.
export async function listen(event, handler) {
  if (typeof event !== 'string' || !EVENT_NAME.test(event)) {
    throw 'Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.';
  }
  let handlers = listeners.get(event);
  if (!handlers) {
    handlers = new Set();
    listeners.set(event, handlers);
  }
  // A wrapper, so that the same function registered twice is two listeners.
  const entry = (e) => handler(e);
  handlers.add(entry);
  if (transport() === 'http') await openEventStream();
  return () => {
    handlers.delete(entry);
  };
}

// Sends a page event to the listeners of every window.
export function emit(event, payload = null) {
  if (typeof event !== 'string' || !EVENT_NAME.test(event)) {
    return Promise.reject('Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.');
  }
  return invoke('shell:emit', { event, payload });
}

export function getVersion() {
  return invoke('shell:app_version', {});
}

export const currentWindow = {
  label: () => windowLabel(),
  minimize: () => invoke('shell:window_minimize', {}),
  toggleMaximize: () => invoke('shell:window_toggle_maximize', {}),
  close: () => invoke('shell:window_close', {}),
  startDragging: () => invoke('shell:window_start_drag', {}),
};

// options: {defaultPath, filters: [{name, extensions}]}; the chosen path or null.
export function saveDialog(options = {}) {
  return invoke('shell:dialog_save', { options });
}

// options: {defaultPath, filters, multiple, directory}; a path, a list of paths or null.
export function openDialog(options = {}) {
  return invoke('shell:dialog_open', { options });
}

// In a browser tab the link opens in a new tab, once the native side allowed it.
export async function openUrl(path, withProgram) {
  const args = { path };
  if (withProgram !== undefined && withProgram !== null) args.with = withProgram;
  const value = await invoke('shell:open_url', args);
  if (transport() === 'http') {
    globalThis.window.open(path, '_blank', 'noopener,noreferrer');
  }
  return value;
}

// After a file was saved where a save dialog said: in a browser tab that place is a private
// folder of the app, and the file goes on to the browser as a download (and leaves the
// folder). Resolves with the downloaded file's name, or null where the save was a real file.
export async function offerDownload(path) {
  if (transport() !== 'http' || typeof path !== 'string' || !path) return null;
  const res = await fetch(`/__bridge/download?path=${encodeURIComponent(path)}`, {
    credentials: 'same-origin',
    cache: 'no-store',
  });
  if (!res.ok) return null;
  const name = path.split('/').pop() || 'download';
  downloadBlob(name, await res.blob());
  return name;
}

// Hands the browser a file to download.
export function downloadBlob(name, blob) {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

// Ends the app from a browser tab, as the tray's Quit does elsewhere.
export async function quitApp() {
  const res = await fetch('/__bridge/quit', { method: 'POST', credentials: 'same-origin', cache: 'no-store' });
  if (!res.ok) throw `HTTP ${res.status}`;
  markSessionEnded('quit');
}

function logFailure(what) {
  return (err) => console.error(`${what} failed:`, err);
}

function installPageHooks() {
  if (typeof document === 'undefined') return;
  globalThis.window.__quenmarle_bridge = {
    reply(id, ok, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value ?? null);
      else call.reject(typeof value === 'string' ? value : JSON.stringify(value));
    },
    event(message) {
      deliver(message);
    },
  };
  if (!inDesktopShell()) return;
  // An element marked as a drag region moves the window; a double press toggles
  // its maximised state. Its children (buttons) are not part of the region.
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.hasAttribute('data-drag-region')) return;
    e.preventDefault();
    if (e.detail === 2) currentWindow.toggleMaximize().catch(logFailure('maximize'));
    else currentWindow.startDragging().catch(logFailure('drag'));
  });
  // New-window links open in the system's handler instead of the web view.
  globalThis.window.addEventListener('click', (e) => {
    if (e.defaultPrevented || !(e.target instanceof Element)) return;
    const link = e.target.closest('a');
    if (!link || link.target !== '_blank') return;
    const href = link.href;
    if (!/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
    e.preventDefault();
    openUrl(href).catch(logFailure('open link'));
  });
}

installPageHooks();
