import assert from 'node:assert/strict';
import { test } from 'node:test';
import { auditTarget } from '../features/activity-logs/activityLogsModel.js';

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

