import assert from 'node:assert/strict';
import { test } from 'node:test';
import { auditTarget, ownCheckKind, ownCheckNote, ownCheckRecord } from '../features/activity-logs/activityLogsModel.js';

test('a row names the command, path or address its request named, and nothing made up', () => {
  const entry = (params) => ({ request_json: params });
  const cases = [
    [entry({ command: 'ls -la', path: '/ignored' }), 'ls -la'],
    [entry({ path: '/home/u/notes.txt' }), '/home/u/notes.txt'],
    [entry({ paths: ['/a', 7, '/b'] }), '/a, /b'],
    [entry({ url: 'https://example.com/x' }), 'https://example.com/x'],
    [entry({ command: '   ', path: 'kept.txt' }), 'kept.txt'],
    [entry({ command: 42 }), ''],
    [entry(['ls']), ''],
    [{ request_json: { truncated: true, bytes: 90000, preview: '{"command":"x' } }, ''],
    [{ request_json: null }, ''],
    [{}, ''],
  ];
  for (const [e, want] of cases) assert.equal(auditTarget(e), want, JSON.stringify(e));
  const long = auditTarget(entry({ command: 'y'.repeat(5000) }));
  assert.equal(long.length, 301);
  assert.ok(long.endsWith('…'));
});


test('a check-rule denial is the app\'s own only as the one entry its recorded check saw', () => {
  const mine = '0123456789abcdef0123456789abcdef';
  const other = 'fedcba9876543210fedcba9876543210';
  const entryId = '6f1c2a9e-0b4d-4e8a-9c3f-2d7e5a1b8c40';
  const own = ownCheckRecord([{ nonce: mine, entry_id: entryId }]);
  const check = (command, extra = {}) => ({ id: entryId, rule_id: 'enforcement-canary', action_type: 'exec', request_json: { command }, ...extra });
  const cases = [
    [check(`quenmarle-enforcement-canary ${mine}`), own, 'own'],
    // The agent sent the check's command itself: a nonce the app never made, or the app's nonce
    // again after it saw it, which the service logs as another entry.
    [check(`quenmarle-enforcement-canary ${other}`, { id: 'agent-entry' }), own, 'unproven'],
    [check(`quenmarle-enforcement-canary ${mine}`, { id: 'agent-entry' }), own, 'unproven'],
    [check(`quenmarle-enforcement-canary ${other}`), own, 'unproven'],
    [check(`quenmarle-enforcement-canary ${mine} `), own, 'unproven'],
    [check(`quenmarle-enforcement-canary  ${mine}`), own, 'unproven'],
    [check(`quenmarle-enforcement-canary ${mine}`, { action_type: 'fs_read' }), own, 'unproven'],
    [check(['quenmarle-enforcement-canary', mine]), own, 'unproven'],
    [check(`quenmarle-enforcement-canary ${mine}`), ownCheckRecord([]), 'unproven'],
    // An older record held the nonce alone: any entry with it may be a replay.
    [check(`quenmarle-enforcement-canary ${mine}`), ownCheckRecord([mine, { nonce: mine }]), 'unproven'],
    // The record could not be read: nothing is taken for the app's.
    [check(`quenmarle-enforcement-canary ${mine}`), null, 'unproven'],
    [check(`quenmarle-enforcement-canary ${mine}`), ownCheckRecord({ [entryId]: mine }), 'unproven'],
    [{ id: entryId, rule_id: 'user-rule', action_type: 'exec', request_json: { command: `quenmarle-enforcement-canary ${mine}` } }, own, ''],
    [{}, own, ''],
  ];
  for (const [entry, checks, want] of cases) assert.equal(ownCheckKind(entry, checks), want, JSON.stringify([entry, checks && [...checks]]));
  // An unproven check never reads as the app's own, whether or not the record could be read.
  for (const checks of [own, null]) assert.doesNotMatch(ownCheckNote('unproven', checks).text, /^Not your AI/);
  assert.match(ownCheckNote('unproven', own).text, /no record/);
  assert.match(ownCheckNote('unproven', null).text, /could not read/);
  assert.equal(ownCheckNote('', own), null);
});
