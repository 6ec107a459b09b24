// What a page keeps across being given back and made again: handed over once, checked, and
// passed on by a page whose screen never came up.
import assert from 'node:assert/strict';
import { test } from 'node:test';

globalThis.__QUENMARLE_KEPT__ = { 'main.screen': 'rules', 'chat.draft': 42, 'other.draft': 'half a sentence' };
const { keep, snapshotKept, takeKept } = await import('../native/keptState.js');

test('a kept value is taken once and checked; a page made again gets what the last one kept', () => {
  assert.equal(takeKept('main.screen', 'chat'), 'rules');
  assert.equal(takeKept('main.screen', 'chat'), 'chat', 'a later mount starts fresh');
  assert.equal(takeKept('chat.draft', '', (v) => typeof v === 'string'), '', 'a value of the wrong kind is dropped');
  assert.equal(takeKept('missing', 'x'), 'x');

  let draft = 'hello';
  const drop = keep('chat.draft', () => draft);
  keep('broken', () => {
    throw new Error('no');
  });
  draft = 'hello there';
  const snapshot = JSON.parse(globalThis.__quenmarle_kept());
  assert.deepEqual(snapshot, { 'chat.draft': 'hello there', 'other.draft': 'half a sentence' });
  drop();
  assert.equal('chat.draft' in snapshotKept(), false, 'an unmounted screen keeps nothing');
});
