// The load hook's ordering: only the newest load's answer reaches a screen.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { createLoadSequence } from '../hooks/loadSequence.js';

// A fetch whose answer the test releases by hand.
function deferred() {
  let settle;
  const promise = new Promise((resolve, reject) => {
    settle = { resolve, reject };
  });
  return { fetch: () => promise, ...settle };
}

test('an older answer that arrives after a newer one is dropped, success or failure', async () => {
  for (const older of ['resolve', 'reject']) {
    const sequence = createLoadSequence();
    const first = deferred();
    const second = deferred();
    const firstRun = sequence.run(first.fetch);
    const secondRun = sequence.run(second.fetch);
    second.resolve('new filter');
    if (older === 'resolve') first.resolve('old filter');
    else first.reject('old failure');
    assert.deepEqual(await secondRun, { current: true, ok: true, value: 'new filter' });
    assert.equal((await firstRun).current, false, `a late ${older} of the older load`);
  }
});

test('answers in order are each current; a failure of the newest load is current too', async () => {
  const sequence = createLoadSequence();
  assert.deepEqual(await sequence.run(async () => 1), { current: true, ok: true, value: 1 });
  assert.deepEqual(await sequence.run(async () => 2), { current: true, ok: true, value: 2 });
  assert.deepEqual(await sequence.run(() => Promise.reject('down')), { current: true, ok: false, error: 'down' });
});

test('nothing is current once the screen is gone or a load superseded it', async () => {
  const sequence = createLoadSequence();
  const pending = deferred();
  const run = sequence.run(pending.fetch);
  sequence.close();
  pending.resolve('late');
  assert.equal((await run).current, false);
  sequence.reopen();
  const again = deferred();
  const second = sequence.run(again.fetch);
  sequence.supersede();
  again.resolve('stale');
  assert.equal((await second).current, false);
  assert.equal((await sequence.run(async () => 'fresh')).current, true);
});
