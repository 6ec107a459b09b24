// What a prompt card says: risk, sentence parts, detail box, expiry countdown, and the deny
// rule that "Always Deny" stores.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  actionPhrase,
  alwaysDenyRule,
  alwaysText,
  grantCoverage,
  expiryText,
  promptDetail,
  promptLocation,
  relativeAgo,
  riskOf,
  visibleText,
} from '../features/approvals/promptText.js';

const prompt = (actionType, params, extra = {}) => ({
  id: 'p1',
  action_type: actionType,
  subject: null,
  expires_at: '2026-01-01T00:02:00.000Z',
  request: { tool_name: 'tool', params, ...extra },
});

test('risk and phrase by action type', () => {
  const cases = [
    ['exec', 'High Risk', '#e53935', 'run a shell command'],
    ['fs_write', 'Medium', '#f57c00', 'write files'],
    ['fs_read', 'Low', '#388e3c', 'read files'],
    ['secrets_use', 'Critical', '#b71c1c', 'access secrets'],
    ['agent_spawn', 'Unknown', '#757575', 'agent spawn'],
    ['fs_delete', 'Unknown', '#757575', 'fs delete'],
    ['toString', 'Unknown', '#757575', 'toString'],
  ];
  for (const [type, label, color, phrase] of cases) {
    assert.deepEqual(riskOf(type), { label, color }, type);
    assert.equal(actionPhrase(type), phrase, type);
  }
});

test('detail and location', () => {
  const cases = [
    ['exec command', prompt('exec', { command: 'ls -la', path: '/x' }), { kind: 'command', text: 'ls -la', folder: null }, '/x'],
    ['exec word list falls to the path', prompt('exec', { command: ['ls'], path: 'D:/work/build' }), { kind: 'text', text: 'D:/work/build' }, 'work/build'],
    ['windows path', prompt('fs_write', { path: 'C:\\work\\project\\notes.txt' }), { kind: 'text', text: 'C:\\work\\project\\notes.txt' }, 'project/notes.txt'],
    ['one piece', prompt('fs_write', { file_path: 'notes.txt' }), { kind: 'text', text: 'notes.txt' }, 'notes.txt'],
    ['null path is absent', prompt('net_connect', { path: null, url: 'https://x.test/a' }), { kind: 'text', text: 'https://x.test/a' }, 'https://x.test/a'],
    ['non-text path ends the step', prompt('fs_read', { path: 5, host: 'h.test' }), { kind: 'text', text: 'h.test' }, 'h.test'],
    ['description last', prompt('channel', {}, { description: 'send a message' }), { kind: 'text', text: 'send a message' }, null],
    ['no params object', prompt('channel', 'nope'), null, null],
    ['markup stays text', prompt('fs_read', { path: '<img src=x onerror=alert(1)>' }), { kind: 'text', text: '<img src=x onerror=alert(1)>' }, '<img src=x onerror=alert(1)>'],
  ];
  for (const [name, p, detail, location] of cases) {
    assert.deepEqual(promptDetail(p), detail, name);
    assert.equal(promptLocation(p), location, name);
  }
});

test('expiry and relative times', () => {
  const expires = '2026-01-01T00:02:00.000Z';
  const at = (msLeft) => Date.parse(expires) - msLeft;
  const cases = [
    [59_200, '1 min', false],
    [59_000, '59s', true],
    [61_000, '2 min', false],
    [500, '1s', true],
    [0, 'Expired', false],
    [-5000, 'Expired', false],
  ];
  for (const [left, text, urgent] of cases) assert.deepEqual(expiryText(expires, at(left)), { text, urgent }, `${left}`);

  const base = Date.parse('2026-01-01T12:00:00.000Z');
  const ago = (min) => relativeAgo(new Date(base - min * 60_000).toISOString(), base);
  assert.deepEqual([0.5, 1, 2, 59, 90, 150, 1440].map(ago), [
    'just now',
    '1 minute ago',
    '2 minutes ago',
    '59 minutes ago',
    '1 hour ago',
    '2 hours ago',
    '24 hours ago',
  ]);
});

test('the always-deny rule names the action type and the tool, or any tool', () => {
  const withTool = alwaysDenyRule({ action_type: 'exec', request: { tool_name: 'exec' } });
  assert.equal(withTool.effect, 'deny');
  assert.equal(withTool.action_type, 'exec');
  assert.equal(withTool.subject, '*');
  assert.equal(withTool.enabled, true);
  assert.deepEqual(withTool.target_spec, { tool_name: 'exec' });
  assert.deepEqual(alwaysDenyRule({ action_type: 'fs_read', request: {} }).target_spec, {});
});

test('hidden characters in agent text are shown as codes; a line break stays one', () => {
  const cases = [
    ['ls -la', 'ls -la'],
    ['cat a\u202Etxt.sh', 'cat a\\u{202E}txt.sh'],
    ['echo ok\rrm -rf ~', 'echo ok\\rrm -rf ~'],
    ['printf "\u001b[2K"', 'printf "\\e[2K"'],
    ['a\u200Bb\u2066c\uFEFF', 'a\\u{200B}b\\u{2066}c\\u{FEFF}'],
    ['one\ntwo\tthree', 'one\ntwo\\tthree'],
    ['\u0085\u00AD', '\\u{0085}\\u{00AD}'],
    ['héllo 日本', 'héllo 日本'],
  ];
  for (const [raw, shown] of cases) assert.equal(visibleText(raw), shown, JSON.stringify(raw));
});

test('an exec prompt names the folder it runs in', () => {
  assert.deepEqual(promptDetail(prompt('exec', { command: 'make', cwd: '/w/p' })), {
    kind: 'command',
    text: 'make',
    folder: '/w/p',
  });
  assert.equal(promptDetail(prompt('exec', { command: 'make' })).folder, null);
});

test('what a grant or an "always" choice covers, in words', () => {
  const cases = [
    [{ action_type: 'exec', tool_name: 'exec' }, 'every shell command through the "exec" tool, anywhere'],
    [{ action_type: 'fs_write', tool_name: '*' }, 'every file write, anywhere'],
    [{ action_type: 'net_connect' }, 'every internet connection, anywhere'],
    [{ action_type: 'unknown', tool_name: 'tts' }, 'every action through the "tts" tool, anywhere'],
    [{ action_type: 'channel', tool_name: 'x\u202Ey' }, 'every channel action through the "x\\u{202E}y" tool, anywhere'],
    [null, 'every action, anywhere'],
  ];
  for (const [spec, text] of cases) assert.equal(grantCoverage(spec), text, JSON.stringify(spec));
  const p = prompt('exec', { command: 'ls' });
  assert.match(alwaysText('always_allow', p), /^Allow every shell command through the "tool" tool, anywhere — not only this one\?.*never expires/);
  assert.match(alwaysText('always_deny', p), /^Deny every shell command through the "tool" tool, anywhere/);
});
