// The main window's own connection to the agent gateway: a device-signed connect over the
// gateway's WebSocket, chat into the agent's main session, its history, keep-alive and
// reconnects, and the gateway's agent events turned into a few notifications for the screen.
import { plainText } from './chatModel.js';
import { ChatDeviceIdentity } from './deviceIdentity.js';

export const DEFAULT_GATEWAY_PORT = 18789;
export const MAIN_SESSION_KEY = 'agent:main:main';
const CLIENT_ID = 'webchat-ui';
const CLIENT_MODE = 'webchat';
const PLATFORM = 'linux';
const DEVICE_FAMILY = 'quenmarle';
const DISPLAY_NAME = 'Quenmarle Chat';
const ROLE = 'operator';
const SCOPES = ['operator.read', 'operator.write'];
const PROTOCOL = 3;
const CONNECT_TIMEOUT_MS = 15_000;
const KEEPALIVE_MS = 30_000;
const FIRST_RECONNECT_MS = 800;
const MAX_RECONNECT_MS = 15_000;
const HISTORY_TIMEOUT_MS = 5_000;
const LOCAL_RUN_PREFIX = 'local-';

const LOG = '[chat-gateway]';

function present(v) {
  return v !== undefined && v !== null;
}

function errorMessage(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return error === undefined ? '' : JSON.stringify(error);
}

// The plain text of a history message, without its thinking blocks.
export function historyContent(message) {
  let text = '';
  if (typeof message.content === 'string') text = message.content;
  else if (Array.isArray(message.content)) {
    const part = message.content.find((p) => p && p.type === 'text' && typeof p.text === 'string');
    text = part ? part.text : '';
  }
  return plainText(text);
}

// An id for a history message the gateway gave none: the same message gets the same id at
// every read, so it is shown once.
function derivedId(role, timestamp, content) {
  let h = 0;
  for (let i = 0; i < content.length; i++) h = (Math.imul(h, 31) + content.charCodeAt(i)) | 0;
  return `h-${role}-${timestamp}-${(h >>> 0).toString(36)}`;
}

// The gateway's history as chat messages: user and assistant turns with text, in order.
export function historyMessages(messages) {
  const out = [];
  for (const m of messages) {
    if (!m || (m.role !== 'user' && m.role !== 'assistant')) continue;
    if (m.role === 'assistant' && m.stopReason === 'toolUse') continue;
    const content = historyContent(m);
    if (content === '') continue;
    const id = m.__dravimor?.id ?? m.id ?? derivedId(m.role, m.timestamp ?? '', content);
    const timestamp = present(m.timestamp) ? new Date(m.timestamp) : new Date();
    out.push({ id: String(id), role: m.role, content, timestamp });
  }
  return out;
}

// One agent event as a notification for the screen, or null.
export function agentNotification(frame) {
  const payload = frame.payload ?? {};
  const data = payload.data ?? {};
  const session = [payload.sessionId, payload.session, frame.sessionId].find(present) ?? '';
  // Every event of one run carries its id: a page that meets a run mid-way joins its bubble.
  const runId = typeof payload.runId === 'string' ? payload.runId : '';
  switch (payload.stream) {
    case 'lifecycle':
      if (data.phase === 'start') return { type: 'start', sessionId: session, runId };
      if (data.phase === 'end') return { type: 'end', sessionId: session, runId };
      return null;
    case 'assistant': {
      const content = [data.delta, data.content, data.text].find(present);
      return content ? { type: 'text', content: String(content), runId } : null;
    }
    case 'error':
      return { type: 'error', content: present(data.message) ? String(data.message) : 'Unknown error', runId };
    default:
      return null;
  }
}

// Why the gateway refused the connect: 'pairing' when this device waits for approval.
export function refusalKind(message) {
  return /pairing/i.test(message) ? 'pairing' : 'other';
}

export class ChatGateway {
  // `token`: the gateway's own auth token; `port`: where the gateway listens; `version`: the
  // application's version, reported to the gateway.
  constructor(token, { port = DEFAULT_GATEWAY_PORT, version = '', identity, WebSocketImpl, onAudioCheck } = {}) {
    this.token = token;
    this.port = port;
    this.version = version;
    this.identity = identity ?? null;
    this.WebSocketImpl = WebSocketImpl ?? globalThis.WebSocket;
    this.onAudioCheck = onAudioCheck;
    this.sessionKey = MAIN_SESSION_KEY;
    this.socket = null;
    this.waiting = new Map();
    this.reconnectDelay = FIRST_RECONNECT_MS;
    this.manualClose = false;
    this.closed = false;
    this.keepAlive = null;
    this.reconnectTimer = null;
    this.handlers = { message: () => {}, error: () => {}, connected: () => {} };
    this.refusal = null;
    this.#forgetRuns();
  }

  #forgetRuns() {
    this.localRun = null;
    this.sawRunEnd = false;
  }

  // A gateway that names no runs: each run, from its start to its end, gets an id of this
  // page's own, so its events never join another run's bubble. An event outside every run (a
  // late one of a run that ended) belongs to no run and is dropped; before the first end on a
  // connection it is a run met mid-way. An error outside every run starts none and joins no
  // bubble, but the user still has to see it: it goes on without a run.
  #withRun(note) {
    if (!note || note.runId) return note;
    if (note.type === 'error' && !this.localRun) return note;
    if (note.type === 'start' || (!this.localRun && !this.sawRunEnd)) {
      this.localRun = `${LOCAL_RUN_PREFIX}${crypto.randomUUID()}`;
    } else if (!this.localRun) {
      return null;
    }
    const stamped = { ...note, runId: this.localRun };
    if (note.type === 'end') {
      this.localRun = null;
      this.sawRunEnd = true;
    }
    return stamped;
  }

  onMessage(handler) {
    this.handlers.message = handler;
  }
  onError(handler) {
    this.handlers.error = handler;
  }
  onConnectedCallback(handler) {
    this.handlers.connected = handler;
  }

  isConnected() {
    return this.socket !== null && this.socket.readyState === 1 && this.connected === true;
  }

  #send(frame) {
    if (this.socket && this.socket.readyState === 1) this.socket.send(JSON.stringify(frame));
  }

  #stopKeepAlive() {
    clearInterval(this.keepAlive);
    this.keepAlive = null;
  }

  #startKeepAlive() {
    this.#stopKeepAlive();
    this.keepAlive = setInterval(() => this.#send({ type: 'ping' }), KEEPALIVE_MS);
  }

  async connect() {
    this.#stopKeepAlive();
    if (!this.identity) this.identity = new ChatDeviceIdentity();
    if (!this.identity.record) {
      try {
        await this.identity.init();
      } catch (err) {
        // Without its key the page never connects: trying again later would fail the same way.
        this.refusal = { kind: 'device-key', message: `this window could not make the device key Chat connects with (${errorMessage(err)})` };
        throw err instanceof Error ? err : new Error(errorMessage(err));
      }
    }
    if (this.closed) throw new Error('Chat client closed');
    return new Promise((resolve, reject) => {
      let pendingId = null;
      let settled = false;
      const settle = (fn, value) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        fn(value);
      };
      let socket;
      try {
        socket = new this.WebSocketImpl(`ws://127.0.0.1:${this.port}/ws`);
      } catch (err) {
        reject(err instanceof Error ? err : new Error(String(err)));
        return;
      }
      this.socket = socket;
      this.connected = false;
      this.#forgetRuns();
      const timer = setTimeout(() => {
        settle(reject, new Error(`WebSocket connection timed out after ${CONNECT_TIMEOUT_MS / 1000}s`));
        socket.close();
      }, CONNECT_TIMEOUT_MS);

      const sendSignedConnect = async (nonce) => {
        let device;
        try {
          device = await this.identity.buildDeviceAuth({
            clientId: CLIENT_ID,
            clientMode: CLIENT_MODE,
            role: ROLE,
            scopes: SCOPES,
            token: this.token,
            nonce,
            platform: PLATFORM,
            deviceFamily: DEVICE_FAMILY,
          });
        } catch (err) {
          // Without its proof the page does not connect at all: no weaker connect instead.
          settle(reject, new Error(`Could not sign the device proof: ${errorMessage(err)}`));
          return;
        }
        pendingId = crypto.randomUUID();
        this.#send({
          type: 'req',
          id: pendingId,
          method: 'connect',
          params: {
            minProtocol: PROTOCOL,
            maxProtocol: PROTOCOL,
            client: { id: CLIENT_ID, version: this.version, platform: PLATFORM, deviceFamily: DEVICE_FAMILY, mode: CLIENT_MODE, displayName: DISPLAY_NAME },
            caps: [],
            role: ROLE,
            scopes: SCOPES,
            auth: { token: this.token },
            device,
          },
        });
      };

      const connectAnswered = (frame) => {
        if (present(frame.error)) {
          const message = errorMessage(frame.error.message ?? frame.error);
          this.refusal = { kind: refusalKind(message), message };
          settle(reject, new Error(`Connect failed: ${message}`));
          return;
        }
        if (frame.ok !== true && !present(frame.result)) return;
        const body = frame.payload ?? frame.result ?? {};
        const main = body?.snapshot?.sessionDefaults?.mainSessionKey;
        this.sessionKey = typeof main === 'string' && main !== '' ? main : MAIN_SESSION_KEY;
        this.refusal = null;
        this.connected = true;
        this.reconnectDelay = FIRST_RECONNECT_MS;
        clearTimeout(timer);
        this.handlers.connected();
        this.#startKeepAlive();
        settle(resolve);
      };

      socket.onmessage = (event) => {
        let frame;
        try {
          frame = JSON.parse(typeof event.data === 'string' ? event.data : String(event.data));
        } catch {
          return;
        }
        if (!frame || typeof frame !== 'object') return;
        if (frame.type === 'event' && frame.event === 'connect.challenge') {
          const nonce = frame.payload?.nonce;
          if (typeof nonce !== 'string' || nonce === '') {
            // The proof must answer the gateway's own challenge; a nonce of ours proves nothing.
            settle(reject, new Error('Connect failed: the gateway sent no challenge nonce'));
            return;
          }
          sendSignedConnect(nonce);
          return;
        }
        if (frame.type === 'res' && this.waiting.has(frame.id)) {
          const callback = this.waiting.get(frame.id);
          this.waiting.delete(frame.id);
          callback(frame);
          return;
        }
        if (frame.type === 'res' && pendingId !== null && frame.id === pendingId) {
          connectAnswered(frame);
          return;
        }
        if (frame.type === 'chat.chunk') {
          this.handlers.message(frame);
          return;
        }
        if (frame.type === 'event' && frame.event === 'agent') {
          const note = this.#withRun(agentNotification(frame));
          if (note) this.handlers.message(note);
          if (note?.type === 'end') this.#checkAudio(note.runId);
          else if (!note && !['lifecycle', 'assistant', 'error'].includes(frame.payload?.stream)) {
            console.debug(LOG, 'unknown agent stream', frame.payload?.stream, Object.keys(frame.payload?.data ?? {}));
          }
        }
      };
      socket.onerror = () => {
        const text = `WebSocket error on port ${this.port}`;
        this.handlers.error(text);
        settle(reject, new Error(text));
      };
      socket.onclose = (event) => {
        this.#stopKeepAlive();
        const wasConnected = this.connected === true && this.socket === socket;
        this.connected = false;
        for (const callback of this.waiting.values()) callback({ type: 'res', ok: false, closed: true, error: { message: 'connection closed' } });
        this.waiting.clear();
        settle(reject, new Error(`WebSocket closed before connect completed (code ${event?.code ?? 0})`));
        // Runs in flight on this connection send nothing more.
        if (wasConnected) this.handlers.message({ type: 'closed' });
        if (!this.manualClose && !this.closed) this.#scheduleReconnect();
      };
    });
  }

  #scheduleReconnect() {
    const delay = this.reconnectDelay;
    this.reconnectDelay = Math.min(this.reconnectDelay * 1.7, MAX_RECONNECT_MS);
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = setTimeout(() => {
      if (this.closed) return;
      this.connect().catch((err) => console.info(LOG, 'reconnect failed:', errorMessage(err)));
    }, delay);
  }

  // The audio found once run `runId` ended is that run's: it never joins a run current later.
  async #checkAudio(runId) {
    if (!this.onAudioCheck) return;
    try {
      const audioPath = await this.onAudioCheck();
      if (audioPath) this.handlers.message({ type: 'audio', audioPath, runId });
    } catch (err) {
      console.info(LOG, 'text-to-speech check failed:', errorMessage(err));
    }
  }

  // `onTaken(runId)`: the gateway took the message and runs it as `runId` ('' when it names
  // none). A refusal, or a connection that ends before the answer, is an `error` note (`cut`
  // for the latter): the message is then not sent, and nothing sends it again.
  sendMessage(text, onTaken = () => {}) {
    const id = crypto.randomUUID();
    this.waiting.set(id, (frame) => {
      if (frame.closed === true) {
        this.handlers.message({ type: 'error', cut: true, content: '' });
      } else if (frame.ok === false || present(frame.error)) {
        const message = errorMessage(frame.error?.message ?? frame.error) || 'chat.send failed';
        this.handlers.message({ type: 'error', content: `⚠️ ${message}` });
      } else {
        const runId = (frame.payload ?? frame.result)?.runId;
        onTaken(typeof runId === 'string' ? runId : '');
      }
    });
    this.#send({ type: 'req', id, method: 'chat.send', params: { sessionKey: this.sessionKey, idempotencyKey: crypto.randomUUID(), message: text } });
  }

  // Rejects when the history cannot be read (refused, malformed, cut or late): an empty
  // history is not a failed read.
  fetchChatHistory() {
    return new Promise((resolve, reject) => {
      if (!this.isConnected()) {
        reject(new Error('the connection to the gateway is not up'));
        return;
      }
      const id = crypto.randomUUID();
      const timer = setTimeout(() => {
        this.waiting.delete(id);
        reject(new Error(`the gateway did not answer within ${HISTORY_TIMEOUT_MS / 1000} s`));
      }, HISTORY_TIMEOUT_MS);
      this.waiting.set(id, (frame) => {
        clearTimeout(timer);
        const body = frame.payload ?? frame.result;
        if (present(frame.error) || frame.ok === false) {
          reject(new Error(errorMessage(frame.error?.message ?? frame.error) || 'the gateway refused'));
        } else if (!Array.isArray(body?.messages)) {
          reject(new Error('the gateway sent no message list'));
        } else {
          resolve(historyMessages(body.messages));
        }
      });
      this.#send({ type: 'req', id, method: 'chat.history', params: { sessionKey: this.sessionKey } });
    });
  }

  close() {
    this.manualClose = true;
    this.closed = true;
    clearTimeout(this.reconnectTimer);
    this.#stopKeepAlive();
    try {
      this.socket?.close();
    } catch {
      // already closed
    }
  }
}
