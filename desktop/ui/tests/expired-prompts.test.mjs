// Reconciling the pending list: prompts that vanish unanswered are recorded once, answered
// ones are not.
import assert from 'node:assert/strict';
import { beforeEach, test } from 'node:test';

const store = new Map();
globalThis.localStorage = {
  getItem: (k) => (store.has(k) ? store.get(k) : null),
  setItem: (k, v) => store.set(k, String(v)),
};
const { EXPIRED_PROMPTS_KEY, loadExpiredPrompts, reconcilePrompts } = await import('../features/approvals/expiredPrompts.js');

const prompt = (id) => ({ id, action_type: 'exec', subject: 'agent', request: { tool_name: 'bash' } });
const at = new Date('2026-01-02T03:04:05.000Z');

beforeEach(() => store.clear());

test('a prompt seen and then missing is recorded once with the moment it was noticed', () => {
  const known = new Map();
  const decided = new Set();
  assert.deepEqual(reconcilePrompts([prompt('a'), prompt('b')], known, decided, at), { vanished: false, expiredCount: 0 });
  assert.deepEqual(reconcilePrompts([prompt('b')], known, decided, at), { vanished: true, expiredCount: 1 });
  assert.deepEqual(loadExpiredPrompts(), [{ ...prompt('a'), expired_at: '2026-01-02T03:04:05.000Z' }]);
  assert.deepEqual([...known.keys()], ['b']);

  // The same id seen and lost again opens the view again but is not recorded twice.
  reconcilePrompts([prompt('a'), prompt('b')], known, decided, at);
  assert.deepEqual(reconcilePrompts([prompt('b')], known, decided, at), { vanished: true, expiredCount: 1 });
  assert.equal(loadExpiredPrompts().length, 1);
});

test('an answered prompt leaves the list without being recorded', () => {
  const known = new Map();
  const decided = new Set();
  reconcilePrompts([prompt('a')], known, decided, at);
  decided.add('a');
  assert.deepEqual(reconcilePrompts([], known, decided, at), { vanished: false, expiredCount: 0 });
  assert.equal(store.has(EXPIRED_PROMPTS_KEY), false);
  assert.equal(known.size, 0);
});

test('a prompt gone before its expiry time was answered elsewhere; one gone after it expired', () => {
  const known = new Map();
  const decided = new Set();
  const until = (ms) => ({ ...prompt(`p${ms}`), expires_at: new Date(at.getTime() + ms).toISOString() });
  reconcilePrompts([until(1000), until(0), until(-1000)], known, decided, at);
  assert.deepEqual(reconcilePrompts([], known, decided, at), { vanished: true, expiredCount: 2 });
  assert.deepEqual(
    loadExpiredPrompts().map((p) => p.id),
    ['p0', 'p-1000'],
  );
  assert.equal(known.size, 0);
});

test('an unreadable stored list reads as empty and is replaced', () => {
  for (const stored of ['not json', '{"id":"x"}', 'null']) {
    store.set(EXPIRED_PROMPTS_KEY, stored);
    assert.deepEqual(loadExpiredPrompts(), [], stored);
    const known = new Map([['a', prompt('a')]]);
    reconcilePrompts([], known, new Set(), at);
    assert.deepEqual(
      loadExpiredPrompts().map((p) => p.id),
      ['a'],
      stored,
    );
  }
});
