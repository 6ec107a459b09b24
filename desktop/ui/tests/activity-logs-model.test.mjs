import assert from 'node:assert/strict';
import { test } from 'node:test';
import { auditTarget, ownCheckKind, ownCheckNote } from '../features/activity-logs/activityLogsModel.js';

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


test('a check-rule denial is the app\'s own only when the app recorded its nonce', () => {
  const mine = '0123456789abcdef0123456789abcdef';
  const other = 'fedcba9876543210fedcba9876543210';
  const own = new Set([mine]);
  const check = (command, extra = {}) => ({ rule_id: 'enforcement-canary', action_type: 'exec', request_json: { command }, ...extra });
  const cases = [
    [check(`quenmarle-enforcement-canary ${mine}`), own, 'own'],
    // The agent sent the check's command itself: same rule, a nonce the app never made.
    [check(`quenmarle-enforcement-canary ${other}`), own, 'unproven'],
    [check(`quenmarle-enforcement-canary ${mine} `), own, 'unproven'],
    [check(`quenmarle-enforcement-canary  ${mine}`), own, 'unproven'],
    [check(`quenmarle-enforcement-canary ${mine}`, { action_type: 'fs_read' }), own, 'unproven'],
    [check(['quenmarle-enforcement-canary', mine]), own, 'unproven'],
    [check(`quenmarle-enforcement-canary ${mine}`), new Set(), 'unproven'],
    // The record could not be read: nothing is taken for the app's.
    [check(`quenmarle-enforcement-canary ${mine}`), null, 'unproven'],
    [{ rule_id: 'user-rule', action_type: 'exec', request_json: { command: `quenmarle-enforcement-canary ${mine}` } }, own, ''],
    [{}, own, ''],
  ];
  for (const [entry, nonces, want] of cases) assert.equal(ownCheckKind(entry, nonces), want, JSON.stringify([entry, nonces && [...nonces]]));
  // An unproven check never reads as the app's own, whether or not the record could be read.
  for (const nonces of [own, null]) assert.doesNotMatch(ownCheckNote('unproven', nonces).text, /^Not your AI/);
  assert.match(ownCheckNote('unproven', own).text, /no record/);
  assert.match(ownCheckNote('unproven', null).text, /could not read/);
  assert.equal(ownCheckNote('', own), null);
});
