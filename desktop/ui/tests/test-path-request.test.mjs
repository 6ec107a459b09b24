// What the "Test a Path" form sends, for each action and parameters text.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { inspectRequest } from '../features/inspector/testPathRequest.js';

const base = { path: '', action: 'fs_read', showAdvanced: false, subject: '', toolName: '', paramsText: '{}' };

test('the path goes where the action reads it', () => {
  const cases = [
    [{ path: ' C:\\data\\report.txt ', action: 'fs_read' }, { path: 'C:\\data\\report.txt' }],
    [{ path: 'C:\\data\\report.txt', action: 'fs_write' }, { path: 'C:\\data\\report.txt' }],
    [{ path: 'C:\\data\\report.txt', action: 'exec' }, { command: 'C:\\data\\report.txt' }],
    [{ path: 'C:\\data\\report.txt', action: 'net_connect' }, {}],
    [{ path: 'C:\\data\\report.txt', action: 'agent_spawn' }, {}],
    [{ path: '   ', action: 'fs_read' }, {}],
  ];
  for (const [form, params] of cases) {
    assert.deepEqual(inspectRequest({ ...base, ...form }).params, params, JSON.stringify(form));
  }
});

test('advanced parameters: the path field wins, lists and bad text are handled', () => {
  const adv = { ...base, showAdvanced: true, path: '/b' };
  assert.deepEqual(inspectRequest({ ...adv, paramsText: '{"path": "/a", "x": 1}' }).params, { path: '/b', x: 1 });
  assert.deepEqual(inspectRequest({ ...adv, paramsText: '[1, 2]' }).params, [1, 2]);
  assert.deepEqual(inspectRequest({ ...adv, paramsText: 'null' }).params, null);
  assert.deepEqual(inspectRequest({ ...adv, paramsText: '{oops' }).params, { path: '/b' });
  // Hidden advanced fields: their parameters are not used, their subject still is.
  const hidden = inspectRequest({ ...base, subject: 'agent-1', paramsText: '{"x": 1}' });
  assert.deepEqual(hidden.params, {});
  assert.equal(hidden.subject, 'agent-1');
  assert.equal(inspectRequest(base).subject, undefined);
  assert.equal(inspectRequest(base).toolName, undefined);
});
