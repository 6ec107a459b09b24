// The reminder store: recurrence on the local calendar, the due rule with snoozes, pruning
// on load and the follow-ups of finished recurring reminders.
import assert from 'node:assert/strict';
import { beforeEach, describe, test } from 'node:test';

// A zone with daylight saving, so that "keeps the local time of day" is really tested.
process.env.TZ = 'Europe/Berlin';
const data = new Map();
globalThis.localStorage = {
  getItem: (k) => (data.has(k) ? data.get(k) : null),
  setItem: (k, v) => data.set(k, String(v)),
};
const store = await import('../features/reminders/store.js');
const { REMINDERS_KEY, dueReminders, finish, firingKey, loadReminders, nextOccurrence, restore, saveReminders, snooze } = store;

const local = (y, mo, d, h = 9, mi = 0) => new Date(y, mo - 1, d, h, mi);
const iso = (date) => date.toISOString();

const reminder = (fields) => ({
  id: fields.id ?? 'rem_1_abc',
  type: 'reminder',
  title: 'Stretch',
  priority: 'medium',
  dueAt: iso(local(2026, 3, 10)),
  createdAt: iso(local(2026, 3, 1)),
  status: 'pending',
  sound: true,
  ...fields,
});

beforeEach(() => data.clear());

describe('next occurrence', () => {
  const cases = [
    ['monthly from 31 January carries into March', local(2026, 1, 31), 'monthly', local(2026, 1, 31, 10), local(2026, 3, 3)],
    ['monthly from 31 January in a leap year', local(2028, 1, 31), 'monthly', local(2028, 1, 31, 10), local(2028, 3, 2)],
    ['annually from 29 February gives 1 March', local(2028, 2, 29), 'annually', local(2028, 2, 29, 10), local(2029, 3, 1)],
    ['daily done at 10:00 the next day: tomorrow 09:00', local(2026, 5, 4), 'daily', local(2026, 5, 5, 10), local(2026, 5, 6)],
    ['daily done at 08:00 the next day: today 09:00', local(2026, 5, 4), 'daily', local(2026, 5, 5, 8), local(2026, 5, 5)],
    ['hourly, 5 h 30 min late: 30 min later', local(2026, 5, 4, 9), 'hourly', local(2026, 5, 4, 14, 30), local(2026, 5, 4, 15)],
    ['weekly across the spring clock change keeps 09:00', local(2026, 3, 25), 'weekly', local(2026, 3, 25, 10), local(2026, 4, 1)],
    ['biweekly', local(2026, 6, 1), 'biweekly', local(2026, 6, 1, 10), local(2026, 6, 15)],
    ['a step that is exactly now counts', local(2026, 6, 1), 'daily', local(2026, 6, 2), local(2026, 6, 2)],
  ];
  for (const [name, due, recurrence, now, expected] of cases) {
    test(name, () => assert.equal(nextOccurrence(iso(due), recurrence, now.getTime()), iso(expected)));
  }

  test('an unknown recurrence returns the due time unchanged', () => {
    for (const r of ['none', 'fortnightly', undefined]) assert.equal(nextOccurrence('2026-01-01T08:00:00.000Z', r, 0), '2026-01-01T08:00:00.000Z');
  });
});

test('the due rule: finished never, snoozed by its snooze time, everything else by its due time', () => {
  const now = local(2026, 3, 10, 12).getTime();
  const before = iso(local(2026, 3, 10, 11));
  const after = iso(local(2026, 3, 10, 13));
  const cases = [
    [{ id: 'pending-past', status: 'pending', dueAt: before }, true],
    [{ id: 'pending-now', status: 'pending', dueAt: iso(new Date(now)) }, true],
    [{ id: 'pending-future', status: 'pending', dueAt: after }, false],
    [{ id: 'snoozed-over', status: 'snoozed', dueAt: before, snoozeUntil: before }, true],
    [{ id: 'snoozed-running', status: 'snoozed', dueAt: before, snoozeUntil: after }, false],
    [{ id: 'snoozed-no-until', status: 'snoozed', dueAt: before }, true],
    [{ id: 'done', status: 'done', dueAt: before }, false],
    [{ id: 'dismissed', status: 'dismissed', dueAt: before }, false],
    [{ id: 'odd-status', status: 'later', dueAt: before }, true],
  ];
  const list = cases.map(([fields]) => reminder(fields));
  assert.deepEqual(
    dueReminders(list, now).map((r) => r.id),
    cases.filter(([, due]) => due).map(([fields]) => fields.id),
  );
});

test('loading drops finished records a day past due, keeps pending ones forever, and survives bad storage', () => {
  const now = local(2026, 3, 10, 12).getTime();
  const hoursAgo = (h) => iso(new Date(now - h * 3_600_000));
  saveReminders([
    reminder({ id: 'done-23h', status: 'done', dueAt: hoursAgo(23) }),
    reminder({ id: 'done-24h', status: 'done', dueAt: hoursAgo(24) }),
    reminder({ id: 'dismissed-30h', status: 'dismissed', dueAt: hoursAgo(30) }),
    reminder({ id: 'pending-1y', status: 'pending', dueAt: hoursAgo(24 * 365) }),
  ]);
  assert.deepEqual(
    loadReminders(now).map((r) => r.id),
    ['done-23h', 'pending-1y'],
  );
  for (const bad of ['{not json', '{"a":1}', '"text"', '']) {
    data.set(REMINDERS_KEY, bad);
    assert.deepEqual(loadReminders(now), []);
  }
});

test('finishing a recurring reminder appends its follow-up; snooze and restore', () => {
  const now = local(2026, 3, 10, 12).getTime();
  const daily = reminder({ id: 'r1', recurrence: 'daily', dueAt: iso(local(2026, 3, 8)), description: 'legs' });
  const dismissed = finish([daily], 'r1', 'dismissed', now);
  assert.equal(dismissed.length, 2);
  assert.equal(dismissed[0].status, 'dismissed');
  const follow = dismissed[1];
  assert.match(follow.id, /^rem_\d+_[0-9a-z]{1,6}$/);
  assert.deepEqual(
    { ...follow, id: undefined },
    {
      id: undefined,
      type: 'reminder',
      title: 'Stretch',
      description: 'legs',
      priority: 'medium',
      dueAt: iso(local(2026, 3, 11)),
      createdAt: iso(new Date(now)),
      status: 'pending',
      recurrence: 'daily',
      sound: true,
    },
  );
  // A one-off (or "none") gets no follow-up.
  assert.equal(finish([reminder({ id: 'r2', recurrence: 'none' })], 'r2', 'done', now).length, 1);

  const snoozed = snooze([daily], 'r1', 900_000, now);
  assert.equal(snoozed[0].status, 'snoozed');
  assert.equal(snoozed[0].snoozeUntil, iso(new Date(now + 900_000)));
  assert.deepEqual(dueReminders(snoozed, now), []);
  assert.equal(dueReminders(snoozed, now + 900_000).length, 1);
  const back = restore(snoozed, 'r1');
  assert.equal(back[0].status, 'pending');
  assert.equal('snoozeUntil' in back[0], false);
});

test('screen order and relative due texts', () => {
  const now = Date.UTC(2026, 2, 10, 12);
  const at = (ms) => new Date(now + ms).toISOString();
  const list = [
    reminder({ id: 'd', status: 'done', dueAt: at(0) }),
    reminder({ id: 'p2', status: 'pending', dueAt: at(2000) }),
    reminder({ id: 's', status: 'snoozed', dueAt: at(0) }),
    reminder({ id: 'p1', status: 'pending', dueAt: at(1000) }),
    reminder({ id: 'x', status: 'dismissed', dueAt: at(0) }),
  ];
  assert.deepEqual(store.screenOrder(list, 'all').map((r) => r.id), ['p1', 'p2', 's', 'd', 'x']);
  assert.deepEqual(store.screenOrder(list, 'snoozed').map((r) => r.id), ['s']);
  const rel = [
    [-1, 'Overdue'],
    [59_000, '< 1 min'],
    [61_000, '2 min'],
    [119 * 60_000, '1h'],
    [50 * 3_600_000, '50h'],
  ];
  for (const [ms, text] of rel) assert.equal(store.relativeDue(at(ms), now), text, `${ms} ms`);
});

// The due check fires each falling due once: a snooze is a new one, so the reminder comes back.
test('a snoozed reminder falls due again under a new firing key', () => {
  const now = Date.parse('2026-03-02T09:00:00Z');
  const first = reminder({ id: 'rem_s', dueAt: '2026-03-02T08:59:00Z' });
  const [snoozed] = snooze([first], 'rem_s', 5 * 60_000, now);
  assert.notEqual(firingKey(snoozed), firingKey(first));
  assert.deepEqual(dueReminders([snoozed], now + 4 * 60_000), []);
  assert.deepEqual(dueReminders([snoozed], now + 5 * 60_000).map((r) => r.id), ['rem_s']);
  assert.equal(firingKey(snoozed), firingKey({ ...snoozed }));
});

// What a hidden main page answers before it goes: when to start it again for its due check.
test('the next wake is the soonest future falling due of an unfinished reminder', () => {
  const now = Date.parse('2026-03-02T09:00:00Z');
  const at = (min) => new Date(now + min * 60_000).toISOString();
  const cases = [
    ['nothing stored', [], -1],
    ['only finished ones', [reminder({ status: 'done', dueAt: at(5) }), reminder({ status: 'dismissed', dueAt: at(6) })], -1],
    ['past ones are the running check’s', [reminder({ dueAt: at(-5) }), reminder({ dueAt: at(0) })], -1],
    ['the soonest of several', [reminder({ dueAt: at(30) }), reminder({ dueAt: at(10) }), reminder({ status: 'done', dueAt: at(1) })], 10 * 60_000],
    ['a snooze counts by its end', [reminder({ status: 'snoozed', dueAt: at(-60), snoozeUntil: at(7) }), reminder({ dueAt: at(20) })], 7 * 60_000],
    ['a snooze without an end counts by its due time', [reminder({ status: 'snoozed', dueAt: at(3) })], 3 * 60_000],
    ['an unreadable time is passed over', [reminder({ dueAt: 'soon' }), reminder({ dueAt: at(2) })], 2 * 60_000],
  ];
  for (const [name, list, expected] of cases) assert.equal(store.nextWakeMs(list, now), expected, name);

  // The shell's question reads what is stored, bad storage included.
  saveReminders([reminder({ dueAt: new Date(Date.now() + 3_600_000).toISOString() })]);
  const asked = globalThis.__quenmarle_next_wake();
  assert.ok(asked > 3_500_000 && asked <= 3_600_000, `${asked}`);
  data.set(REMINDERS_KEY, '{not json');
  assert.equal(globalThis.__quenmarle_next_wake(), -1);
});
