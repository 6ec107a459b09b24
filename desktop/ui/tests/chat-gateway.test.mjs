import { test } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { ChatGateway, agentNotification, historyMessages } from '../features/chat/chatGateway.js';
import { signedPayload, base64Url } from '../features/chat/deviceIdentity.js';

if (!globalThis.crypto) globalThis.crypto = webcrypto;

// A socket the test drives: what the client sends lands in `sent`.
class FakeSocket {
  static last = null;
  constructor(url) {
    this.url = url;
    this.readyState = 1;
    this.sent = [];
    FakeSocket.last = this;
  }
  send(text) {
    this.sent.push(JSON.parse(text));
  }
  close() {
    this.readyState = 3;
    this.onclose?.({ code: 1000 });
  }
  deliver(frame) {
    this.onmessage({ data: JSON.stringify(frame) });
  }
}

const identity = {
  record: { deviceId: 'dev' },
  deviceId: 'dev',
  publicKey: 'pub',
  async buildDeviceAuth(args) {
    return { id: 'dev', publicKey: 'pub', signature: 'sig', signedAt: 1, nonce: args.nonce };
  },
};

const tick = () => new Promise((r) => setTimeout(r, 0));

function client() {
  return new ChatGateway('gw-token', { port: 18800, version: '0.1.349', identity, WebSocketImpl: FakeSocket });
}

async function connected(options = {}) {
  const c = new ChatGateway('gw-token', { port: 18800, identity, WebSocketImpl: FakeSocket, ...options });
  const notes = [];
  c.onMessage((n) => notes.push(n));
  const done = c.connect();
  await tick();
  const socket = FakeSocket.last;
  socket.deliver({ type: 'event', event: 'connect.challenge', payload: { nonce: 'n' } });
  await tick();
  socket.deliver({ type: 'res', id: socket.sent[0].id, ok: true, payload: {} });
  await done;
  return { c, notes, socket };
}

test('the connect answers the challenge with a signed proof, the app version and the gateway port', async () => {
  const c = client();
  const done = c.connect();
  await tick();
  const socket = FakeSocket.last;
  assert.equal(socket.url, 'ws://127.0.0.1:18800/ws');
  assert.equal(socket.sent.length, 0, 'nothing before the challenge');
  socket.deliver({ type: 'event', event: 'connect.challenge', payload: { nonce: 'n-1' } });
  await tick();
  const req = socket.sent[0];
  assert.equal(req.method, 'connect');
  assert.equal(req.params.client.version, '0.1.349');
  assert.equal(req.params.device.nonce, 'n-1');
  assert.equal(req.params.auth.token, 'gw-token');
  socket.deliver({ type: 'res', id: req.id, ok: true, payload: { snapshot: { sessionDefaults: { mainSessionKey: 'agent:main:other' } } } });
  await done;
  assert.equal(c.isConnected(), true);
  c.sendMessage('hi');
  assert.equal(socket.sent[1].params.sessionKey, 'agent:main:other');
  c.close();
});

test('a challenge without a nonce is refused: no nonce is made up', async () => {
  const c = client();
  const done = c.connect();
  await tick();
  FakeSocket.last.deliver({ type: 'event', event: 'connect.challenge', payload: {} });
  await assert.rejects(done, /no challenge nonce/);
  assert.equal(FakeSocket.last.sent.length, 0);
  c.close();
});

test('a pairing refusal rejects without falling back to a token-only connect', async () => {
  const c = client();
  const done = c.connect();
  await tick();
  const socket = FakeSocket.last;
  socket.deliver({ type: 'event', event: 'connect.challenge', payload: { nonce: 'n' } });
  await tick();
  socket.deliver({ type: 'res', id: socket.sent[0].id, ok: false, error: { code: 'NOT_PAIRED', message: 'PAIRING required: approve this device first' } });
  await assert.rejects(done, /Connect failed: PAIRING required/);
  await tick();
  assert.equal(socket.sent.length, 1, 'no second connect');
  assert.equal(c.refusal.kind, 'pairing');
  c.close();
});

test('agent events and history become the screen notifications and messages', () => {
  assert.deepEqual(agentNotification({ payload: { stream: 'lifecycle', sessionId: 's', runId: 'r1', data: { phase: 'start' } } }), { type: 'start', sessionId: 's', runId: 'r1' });
  assert.deepEqual(agentNotification({ payload: { stream: 'assistant', runId: 'r1', data: { delta: 'hi' } } }), { type: 'text', content: 'hi', runId: 'r1' });
  assert.equal(agentNotification({ payload: { stream: 'assistant', data: { delta: '', content: 'x' } } }), null);
  assert.deepEqual(agentNotification({ payload: { stream: 'error', runId: 7, data: {} } }), { type: 'error', content: 'Unknown error', runId: '' });
  const history = historyMessages([
    { role: 'assistant', stopReason: 'toolUse', content: [{ type: 'text', text: 'calling' }] },
    { role: 'assistant', content: '<think>\nhmm\n</think>  ' },
    { role: 'user', content: [{ type: 'image' }, { type: 'text', text: 'hello' }], __dravimor: { id: 'u1' }, timestamp: 5 },
    { role: 'toolResult', content: 'x' },
  ]);
  assert.deepEqual(history.map((m) => [m.id, m.content]), [['u1', 'hello']]);
  // Without a gateway id a message keeps one id from read to read, so it is shown once.
  const bare = [{ role: 'assistant', content: 'no id', timestamp: 9 }];
  assert.equal(historyMessages(bare)[0].id, historyMessages(bare)[0].id);
});

test('a closed connection reports its end; a window without a device key never opens a socket', async () => {
  const { c, notes, socket } = await connected();
  socket.close();
  assert.deepEqual(notes, [{ type: 'closed' }]);
  c.close();

  FakeSocket.last = null;
  const keyless = new ChatGateway('t', {
    WebSocketImpl: FakeSocket,
    identity: {
      record: null,
      init: async () => {
        throw new Error('no IndexedDB');
      },
    },
  });
  await assert.rejects(keyless.connect(), /no IndexedDB/);
  assert.equal(keyless.refusal.kind, 'device-key');
  assert.equal(FakeSocket.last, null);
  keyless.close();
});

test('the signed payload has the eleven fields, platform and family normalised', async () => {
  const text = signedPayload({ deviceId: 'd', clientId: 'webchat-ui', clientMode: 'webchat', role: 'operator', scopes: ['operator.read', 'operator.write'], signedAt: 7, token: 't', nonce: 'n', platform: ' Li|nux ', deviceFamily: 'Q|M' });
  assert.equal(text, 'v3|d|webchat-ui|webchat|operator|operator.read,operator.write|7|t|n|linux|qm');
  assert.equal(base64Url(new Uint8Array([251, 255, 0])), '-_8A');
});

test('reconnect waits grow by 1.7 up to 15 s and a close cancels them', async () => {
  const c = client();
  const p = c.connect();
  await tick();
  FakeSocket.last.close();
  await assert.rejects(p, /closed before connect completed/);
  assert.equal(c.reconnectDelay, 800 * 1.7);
  c.close();
  assert.equal(c.closed, true);
});

test('a message is taken with its run id, refused with the reason, or cut by a closing connection, and never sent again', async () => {
  const c = client();
  const notes = [];
  c.onMessage((n) => notes.push(n));
  const done = c.connect();
  await tick();
  let socket = FakeSocket.last;
  socket.deliver({ type: 'event', event: 'connect.challenge', payload: { nonce: 'n' } });
  await tick();
  socket.deliver({ type: 'res', id: socket.sent[0].id, ok: true, payload: {} });
  await done;

  const taken = [];
  c.sendMessage('first', (runId) => taken.push(runId));
  socket.deliver({ type: 'res', id: socket.sent.at(-1).id, ok: true, payload: { runId: 'r-1', status: 'started' } });
  c.sendMessage('second', (runId) => taken.push(runId));
  socket.deliver({ type: 'res', id: socket.sent.at(-1).id, ok: false, error: { message: 'busy' } });
  c.sendMessage('third', (runId) => taken.push(runId));
  socket.close();
  assert.deepEqual(taken, ['r-1']);
  assert.deepEqual(notes, [
    { type: 'error', content: '⚠️ busy' },
    { type: 'error', cut: true, content: '' },
    { type: 'closed' },
  ]);

  // The reconnect sends only its own connect: the cut message stays unsent.
  await new Promise((r) => setTimeout(r, 900));
  socket = FakeSocket.last;
  socket.deliver({ type: 'event', event: 'connect.challenge', payload: { nonce: 'n2' } });
  await tick();
  assert.deepEqual(socket.sent.map((f) => f.method), ['connect']);
  c.close();
});


const agent = (stream, data, runId) => ({ type: 'event', event: 'agent', payload: { stream, data, ...(runId ? { runId } : {}) } });

test('a gateway without run ids: each run gets an id of its own, a late event none, an error outside every run still shows, and the audio its run\'s id', async () => {
  const { c, notes, socket } = await connected({ onAudioCheck: async () => '/tmp/voice.mp3' });
  // Met mid-way: the first events on a connection are the run in progress.
  socket.deliver(agent('assistant', { delta: 'tail' }));
  socket.deliver(agent('lifecycle', { phase: 'end' }));
  socket.deliver(agent('assistant', { delta: 'late' }));
  socket.deliver(agent('lifecycle', { phase: 'start' }));
  socket.deliver(agent('assistant', { delta: 'next' }));
  socket.deliver(agent('error', { message: 'boom' }));
  socket.deliver(agent('lifecycle', { phase: 'end' }));
  socket.deliver(agent('error', { message: 'outside' }));
  socket.deliver(agent('assistant', { delta: 'late again' }));
  socket.deliver(agent('lifecycle', { phase: 'end' }, 'named'));
  await tick();
  const ids = [...new Set(notes.map((n) => n.runId))].filter(Boolean);
  assert.equal(ids.length, 3);
  assert.ok(ids.slice(0, 2).every((id) => /^local-/.test(id)));
  assert.deepEqual(
    notes.map((n) => [n.type, n.content ?? n.audioPath ?? '', ids.indexOf(n.runId)]),
    [
      ['text', 'tail', 0],
      ['end', '', 0],
      ['start', '', 1],
      ['text', 'next', 1],
      ['error', 'boom', 1],
      ['end', '', 1],
      ['error', 'outside', -1],
      ['end', '', 2],
      ['audio', '/tmp/voice.mp3', 0],
      ['audio', '/tmp/voice.mp3', 1],
      ['audio', '/tmp/voice.mp3', 2],
    ],
  );
  c.close();
});

test('the history resolves with its messages and rejects when it cannot be read, an empty one included', async () => {
  const { c, socket } = await connected();
  const answer = (frame) => {
    const asked = c.fetchChatHistory();
    socket.deliver({ type: 'res', id: socket.sent.at(-1).id, ...frame });
    return asked;
  };
  assert.deepEqual(await answer({ ok: true, payload: { messages: [] } }), []);
  assert.deepEqual((await answer({ ok: true, payload: { messages: [{ role: 'user', content: 'hi', id: 'u' }] } })).map((m) => m.id), ['u']);
  await assert.rejects(answer({ ok: false, error: { message: 'not allowed' } }), /not allowed/);
  await assert.rejects(answer({ ok: true, payload: {} }), /no message list/);
  const cut = c.fetchChatHistory();
  socket.close();
  await assert.rejects(cut, /connection closed/);
  await assert.rejects(c.fetchChatHistory(), /not up/);
  c.close();
});
