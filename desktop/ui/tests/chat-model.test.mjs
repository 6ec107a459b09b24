import { test } from 'node:test';
import assert from 'node:assert/strict';
import { countRequest, healthSummary, isRateLimit, mergeHistory, modelOptions, providerTotal, switchArguments, loadMessages, storeMessages } from '../features/chat/chatModel.js';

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

test('the stored conversation keeps the last 200 messages; history merges by id and time', () => {
  const storage = memoryStorage();
  const list = Array.from({ length: 250 }, (_, i) => ({ id: `m${i}`, role: 'user', content: `n${i}`, timestamp: new Date(1000 + i) }));
  storeMessages(list, storage);
  const back = loadMessages(storage);
  assert.equal(back.length, 200);
  assert.equal(back[0].id, 'm50');
  const merged = mergeHistory(
    [{ id: 'b', timestamp: new Date(20) }],
    [
      { id: 'a', timestamp: new Date(10) },
      { id: 'b', timestamp: new Date(20) },
    ],
  );
  assert.deepEqual(merged.map((m) => m.id), ['a', 'b']);
});
