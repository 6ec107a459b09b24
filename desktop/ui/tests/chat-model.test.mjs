import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chatPill, countRequest, endRunUnsettled, eventRoute, healthSummary, isRateLimit, mergeHistory, modelOptions, providerTotal, settleRun, switchArguments, loadMessages, storeMessages, withRunAudio, withRunText } from '../features/chat/chatModel.js';

function memoryStorage() {
  const m = new Map();
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), removeItem: (k) => m.delete(k) };
}

test('model options: the primary provider, then the fallback provider, first of each id kept', () => {
  const options = modelOptions({ primary: 'anthropic/claude-sonnet-4-6', fallbacks: ['google/gemini-2.5-flash'] });
  assert.deepEqual(
    options.map((o) => [o.fullId, o.role]),
    [
      ['anthropic/claude-sonnet-4-6', 'primary'],
      ['anthropic/claude-opus-4-7', 'primary'],
      ['anthropic/claude-opus-4-6', 'primary'],
      ['anthropic/claude-haiku-4-5-20251001', 'primary'],
      ['google/gemini-2.5-flash', 'fallback'],
      ['google/gemini-2.0-flash', 'fallback'],
    ],
  );
  assert.deepEqual(modelOptions({ primary: 'mistral/large', fallbacks: [] }), []);
  assert.deepEqual(switchArguments('google/gemini-2.0-flash', 'anthropic/claude-opus-4-7'), {
    primary: 'google|google/gemini-2.0-flash',
    fallback1: 'anthropic|anthropic/claude-opus-4-7',
    fallback2: '',
  });
});

test('usage is counted per model and day; the provider total adds the same provider', () => {
  const storage = memoryStorage();
  const day = new Date('2026-12-15T10:00:00Z');
  for (let i = 0; i < 5; i++) countRequest('google/gemini-2.5-flash', storage, day);
  assert.equal(countRequest('google/gemini-2.5-pro', storage, day), 1);
  assert.equal(countRequest('google/gemini-2.5-pro', storage, day), 2);
  assert.equal(providerTotal('google/gemini-2.5-flash', storage, day), 7);
  assert.equal(providerTotal('google/gemini-2.5-pro', storage, new Date('2026-12-16T00:00:01Z')), 0);
  storage.setItem('quenmarle-usage-tracker', '{oops');
  assert.equal(countRequest('anthropic/x', storage, day), 1);
});

test('the health indicator: fill, daily share, colours and words', () => {
  const msgs = (n) => [{ content: 'x'.repeat(n) }];
  const google = healthSummary({ messages: msgs(1000), connected: true, model: 'google/gemini-2.5-flash', usage: 1350 });
  assert.equal(google.tokens, 250);
  assert.equal(google.fill, 0);
  assert.equal(google.daily, 90);
  assert.match(google.dot, /--orange/);
  assert.equal(healthSummary({ messages: msgs(1001), connected: true, model: 'google/gemini-2.5-flash', usage: 0 }).tokens, 251);
  const none = healthSummary({ messages: [], connected: false, model: '', usage: 0 });
  assert.match(none.tooltip, /Context window: 128K tokens/);
  assert.equal(none.word, 'Connecting');
  const both = healthSummary({ messages: [], connected: true, model: 'anthropic/x', usage: 3, rateLimited: true, fallback: true });
  assert.equal(both.word, 'Rate limited');
  assert.match(both.dot, /--red/);
  assert.equal(both.daily, null);
  assert.match(both.tooltip, /Daily usage: 3 requests today \(limit unknown for this tier\)/);
  assert.ok(isRateLimit('HTTP 429 from provider'));
});

test('the stored conversation keeps the last 200 messages and the gateway ids', () => {
  const storage = memoryStorage();
  const list = Array.from({ length: 250 }, (_, i) => ({ id: `m${i}`, role: 'user', content: `n${i}`, timestamp: new Date(1000 + i) }));
  list[249] = { ...list[249], gid: 'g249', localOnly: true };
  storeMessages(list, storage);
  const back = loadMessages(storage);
  assert.equal(back.length, 200);
  assert.equal(back[0].id, 'm50');
  assert.deepEqual([back[199].gid, back[199].localOnly], ['g249', true]);
});

test('history merges each message once: by gateway id, else by role, text and time', () => {
  const T = 1_000_000;
  const msg = (id, role, content, at, extra = {}) => ({ id, role, content, timestamp: new Date(T + at), ...extra });
  const typed = [msg('user-1', 'user', 'hello', 0), msg('run-1', 'assistant', 'echo: hello\n', 10)];
  const gateway = [msg('g1', 'user', 'hello', 40), msg('g2', 'assistant', 'echo: hello', 60)];
  const cases = [
    { name: 'typed and streamed here, then read back', page: typed, history: gateway, want: ['user-1:g1', 'run-1:g2'] },
    {
      name: 'read again after a reload',
      page: [msg('user-1', 'user', 'hello', 0, { gid: 'g1' }), msg('run-1', 'assistant', 'echo: hello', 10, { gid: 'g2' })],
      history: gateway,
      want: ['user-1:g1', 'run-1:g2'],
    },
    { name: 'an empty page takes the history', page: [], history: gateway, want: ['g1:g1', 'g2:g2'] },
    {
      name: 'a page line of its own is never a gateway message',
      page: [msg('e', 'assistant', 'echo: hello', 0, { localOnly: true })],
      history: [gateway[1]],
      want: ['e:', 'g2:g2'],
    },
    {
      name: 'the same text sent twice stays twice',
      page: [msg('u1', 'user', 'again', 0), msg('u2', 'user', 'again', 5)],
      history: [msg('ga', 'user', 'again', 1), msg('gb', 'user', 'again', 6)],
      want: ['u1:ga', 'u2:gb'],
    },
    {
      name: 'a text from hours earlier is another message',
      page: [msg('u1', 'user', 'hello', 0)],
      history: [msg('old', 'user', 'hello', -3 * 3600_000)],
      want: ['old:old', 'u1:'],
    },
  ];
  for (const c of cases) {
    const merged = mergeHistory(c.page, c.history);
    assert.deepEqual(merged.map((m) => `${m.id}:${m.gid ?? ''}`), c.want, c.name);
    assert.equal(mergeHistory(merged, c.history), merged, `${c.name}: a second read changes nothing`);
  }
});

test('one bubble per run: a run met mid-way or from another tab settles into the gateway\'s reply', () => {
  const at = (s) => new Date(1_000_000 + s);
  const question = { id: 'gq', role: 'user', content: 'tell me more', timestamp: at(50) };
  const reply = { id: 'ga', role: 'assistant', content: 'one two three four', timestamp: at(90) };
  const earlier = { id: 'g0', role: 'assistant', content: 'received: first probe', timestamp: at(0) };
  const asked = { id: 'user-1', role: 'user', content: 'tell me more', timestamp: at(40) };
  const stream = (list, runId, chunks) => chunks.reduce((l, c) => withRunText(l, runId, c, at(60)), list);
  const cases = [
    // A reload during the reply: the page kept the question, met only the last words.
    { name: 'joined mid-way', page: stream([{ ...asked, gid: 'gq' }], 'r1', ['three ', 'four']), history: [question, reply], want: ['user-1:gq', 'run-r1:ga:one two three four'] },
    // Another tab sent it: its question comes from history, above the reply, even when the
    // run's start reached this page before the gateway stamped the question.
    { name: 'sent from another tab', page: stream([], 'r1', ['one ', 'two ', 'three ', 'four']), history: [question, reply], want: ['gq:gq', 'run-r1:ga:one two three four'] },
    { name: 'started before the question\'s stamp', page: [{ id: 'run-r1', runId: 'r1', role: 'assistant', content: 'four', timestamp: at(49), streaming: true }], history: [question, reply], want: ['gq:gq', 'run-r1:ga:one two three four'] },
    // Nothing streamed (the reply came only in history): an earlier reply is never this one's.
    { name: 'nothing streamed', page: stream([{ ...earlier, id: 'a0' }], 'r1', ['']), history: [earlier, question, reply], want: ['a0:g0:received: first probe', 'gq:gq', 'run-r1:ga:one two three four'] },
    { name: 'nothing streamed, no reply yet', page: stream([{ ...earlier, id: 'a0', gid: 'g0' }], 'r1', ['']), history: [earlier, question], want: ['a0:g0:received: first probe', 'gq:gq'] },
    // History without the reply (it failed to load): what was seen stays, no longer streaming.
    { name: 'history without it', page: stream([asked], 'r1', ['one ', 'two']), history: [], want: ['user-1:', 'run-r1::one two'] },
  ];
  for (const c of cases) {
    const settled = settleRun(c.page, 'r1', c.history, at(40).getTime());
    assert.deepEqual(
      settled.map((m) => [m.id, m.gid ?? '', m.role === 'assistant' ? m.content : ''].join(':').replace(/:$/, '')),
      c.want,
      c.name,
    );
    assert.ok(settled.every((m) => !m.streaming && !m.partial), c.name);
    assert.equal(mergeHistory(settled, c.history), settled, `${c.name}: the next history read changes nothing`);
  }
  // Chunks of two runs never meet in one bubble, and a bubble still streaming is not stored.
  const two = withRunText(stream([], 'r1', ['a']), 'r2', 'b');
  assert.deepEqual(two.map((m) => m.content), ['a', 'b']);
  // Met mid-way, a bubble says its beginning is missing; one made at the start does not.
  assert.deepEqual([two[0].partial, withRunText([], 'r3', '')[0].partial], [true, undefined]);
  const storage = memoryStorage();
  storeMessages([asked, ...two], storage);
  assert.deepEqual(loadMessages(storage).map((m) => m.id), ['user-1']);
});

test('a reply met mid-way whose history failed becomes the whole reply at a later read, once, its notice gone', () => {
  const at = (s) => new Date(1_000_000 + s);
  const asked = { id: 'user-1', role: 'user', content: 'tell me more', timestamp: at(40), gid: 'gq' };
  const question = { id: 'gq', role: 'user', content: 'tell me more', timestamp: at(50) };
  const reply = { id: 'ga', role: 'assistant', content: 'one two three four', timestamp: at(90) };
  const older = { id: 'g0', role: 'assistant', content: 'an earlier three four', timestamp: at(20) };
  const met = ['three ', 'four'].reduce((l, c) => withRunText(l, 'c', c, at(60)), [asked]);
  const { list, id } = endRunUnsettled(met, 'c');
  const unsettled = [...list, { id: 'error-1', role: 'assistant', content: 'could not load this reply', timestamp: at(61), localOnly: true, about: id }];
  const storage = memoryStorage();
  storeMessages(unsettled, storage);
  const row = (m) => [m.id, m.gid ?? '', m.role === 'assistant' ? m.content : ''].join(':').replace(/:$/, '');
  const cases = [
    { name: 'in the same page', page: unsettled, history: [question, reply], want: ['user-1:gq', 'run-c:ga:one two three four'] },
    { name: 'after a reload', page: loadMessages(storage), history: [question, reply], want: ['user-1:gq', 'run-c:ga:one two three four'] },
    { name: 'an earlier reply ending alike', page: unsettled, history: [older, question, reply], want: ['g0:g0:an earlier three four', 'user-1:gq', 'run-c:ga:one two three four'] },
    { name: 'history still without it', page: unsettled, history: [question], want: ['user-1:gq', 'run-c::three four', 'error-1::could not load this reply'] },
  ];
  for (const c of cases) {
    const merged = mergeHistory(c.page, c.history);
    assert.deepEqual(merged.map(row), c.want, c.name);
    assert.equal(merged.some((m) => m.partial), c.history.includes(reply) ? false : true, c.name);
    assert.equal(mergeHistory(merged, c.history), merged, `${c.name}: a second read changes nothing`);
  }
});

test('an event goes to its own run: the page\'s message takes the first start after it, and an ended run takes nothing', () => {
  const ended = new Set(['r0']);
  const waiting = { runId: '', active: true };
  const running = { runId: 'r1', active: true };
  const idle = { runId: 'r1', active: false };
  const cases = [
    [waiting, { type: 'start', runId: 'r1' }, 'adopt'],
    // Before its start, the page's message has no events: these are another run's.
    [waiting, { type: 'text', runId: 'r9' }, 'other'],
    [waiting, { type: 'end', runId: 'r9' }, 'other'],
    [waiting, { type: 'error', runId: 'r9' }, 'other'],
    // A late event of the run that ended before this message went out.
    [waiting, { type: 'text', runId: 'r0' }, 'late'],
    [waiting, { type: 'end', runId: 'r0' }, 'late'],
    [waiting, { type: 'start', runId: 'r0' }, 'late'],
    [waiting, { type: 'error', content: 'busy' }, 'mine'],
    [running, { type: 'text', runId: 'r1' }, 'mine'],
    [running, { type: 'end', runId: 'r1' }, 'mine'],
    [running, { type: 'start', runId: 'r2' }, 'other'],
    [idle, { type: 'text', runId: 'r1' }, 'other'],
    [idle, { type: 'error', content: 'cut' }, 'other'],
  ];
  for (const [followed, note, want] of cases) assert.equal(eventRoute(followed, note, ended), want, JSON.stringify([followed, note]));
});

test('a reply between the previous end and its settling is a bubble of its own; audio and a failed settle keep to their run', () => {
  const at = (s) => new Date(1_000_000 + s);
  // Run a ended; its history is still on the way when the next message's run b streams.
  let list = withRunText(withRunText([], 'a', 'first reply', at(1)), 'b', '', at(5));
  list = withRunText(list, 'b', 'second reply', at(6));
  const historyA = [{ id: 'ga', role: 'assistant', content: 'first reply', timestamp: at(2) }];
  list = settleRun(list, 'a', historyA, at(0).getTime());
  assert.deepEqual(list.map((m) => [m.id, m.content, Boolean(m.streaming)]), [
    ['run-a', 'first reply', false],
    ['run-b', 'second reply', true],
  ]);
  // The audio found at a's end lands on a's bubble whatever runs now; a gone bubble takes none.
  const voiced = withRunAudio(list, 'a', 'data:audio/mp3;base64,AA');
  assert.deepEqual(voiced.map((m) => m.audioUrl ?? ''), ['data:audio/mp3;base64,AA', '']);
  assert.equal(withRunAudio(list, 'gone', 'data:x'), list);
  // b's history could not be read: what arrived stays, no longer streaming, still marked partial.
  const met = withRunText([], 'c', 'end of it', at(7));
  const cases = [
    { name: 'text arrived', page: list, runId: 'b', want: [['run-a', false], ['run-b', false]], found: true, kept: true },
    { name: 'met mid-way', page: met, runId: 'c', want: [['run-c', false]], found: true, kept: true },
    { name: 'nothing arrived', page: withRunText([], 'd', '', at(8)), runId: 'd', want: [], found: true, kept: false },
    { name: 'no such run', page: list, runId: 'x', want: [['run-a', false], ['run-b', true]], found: false, kept: false },
  ];
  for (const c of cases) {
    const { list: ended, found, kept } = endRunUnsettled(c.page, c.runId);
    assert.deepEqual(ended.map((m) => [m.id, Boolean(m.streaming)]), c.want, c.name);
    assert.deepEqual([found, kept], [c.found, c.kept], c.name);
  }
  assert.equal(endRunUnsettled(met, 'c').list[0].partial, true);
});

test('the pill says Connected with a provider only when its credential is Connected on Models', () => {
  const base = { applying: false, pairing: false, connected: true, error: '', agentName: 'Tovi', configured: true, providerName: 'Google (Gemini)' };
  const cases = [
    [{ badge: 'Connected' }, 'Connected — Google (Gemini)', 'online'],
    [{ badge: 'Not Configured' }, 'Connected — no key for Google (Gemini): add one in Models', 'online no-model'],
    [{ badge: 'Key Refused' }, 'Connected — Google (Gemini) refused its key: enter a new one in Models', 'online no-model'],
    [{ badge: 'Key Not Checked' }, 'Connected — Google (Gemini) could not check its key: see Models', 'online no-model'],
    [{ badge: 'Checking Key…' }, 'Connected — checking the Google (Gemini) key…', 'online no-model'],
    [{ badge: null }, 'Connected — checking the Google (Gemini) key…', 'online no-model'],
    [{ configured: false, providerName: '', badge: null }, 'Connected — no model yet: connect one in Models', 'online no-model'],
    [{ configured: null, providerName: '', badge: null }, 'Connected — checking the model…', 'online no-model'],
    [{ providerName: '', badge: null }, 'Chat: Ready', 'online'],
    [{ connected: false, badge: 'Connected' }, 'Connecting to Tovi...', 'checking'],
    [{ error: 'boom', badge: 'Connected' }, 'Chat: boom', 'offline'],
    [{ pairing: true, badge: 'Connected' }, 'Waiting for device approval', 'checking'],
    [{ applying: true, badge: 'Not Configured' }, 'Applying model — restarting...', 'online'],
    // A stopped gateway, or the kill switch holding it, is said as such, never "Connecting".
    [{ connected: false, gatewayUp: false }, 'Agent gateway stopped', 'offline'],
    [{ connected: false, gatewayUp: false, killSwitch: true }, 'Stopped by the kill switch', 'offline'],
    [{ connected: true, gatewayUp: false, killSwitch: true, badge: 'Connected' }, 'Connected — Google (Gemini)', 'online'],
  ];
  for (const [change, text, tone] of cases) {
    assert.deepEqual(chatPill({ ...base, ...change }), { text, tone }, JSON.stringify(change));
  }
});
