// What the rule and log screens compute from the service's lists.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  auditCsv,
  chainText,
  decisionView,
  effectClass,
  effectivePermissions,
  folderGlob,
  ruleActionLabel,
  remainingText,
  ruleMatches,
} from '../shared/rules.js';
import { remapMessage, repairFor } from '../features/diagnostics/diagnosticsText.js';

const rule = (id, action_type, effect, precedence, extra = {}) => ({
  id,
  action_type,
  effect,
  precedence,
  enabled: true,
  subject: '*',
  notes: null,
  target_spec: {},
  ...extra,
});

test('the summary takes the highest enabled rule per action, the first listed on a tie', () => {
  const rules = [
    rule('off', 'exec', 'allow', 900, { enabled: false }),
    rule('older', 'exec', 'prompt', 500),
    rule('newer', 'exec', 'allow', 500),
    rule('read', 'fs_read', 'allow', 100),
  ];
  const byType = Object.fromEntries(effectivePermissions(rules).map((p) => [p.type, p.effect]));
  assert.deepEqual(byType, {
    fs_read: 'allow',
    fs_write: null,
    exec: 'prompt',
    net_connect: null,
    agent_spawn: null,
    channel: null,
    agent_internal: null,
  });
});

test('search: ids, types and subjects as typed, notes regardless of case; the filter by type', () => {
  const r = rule('my-rule', 'fs_read', 'allow', 1, { subject: 'agent-x', notes: 'keep the docs' });
  const cases = [
    ['', 'all', true],
    ['my-rule', 'all', true],
    ['MY-RULE', 'all', false],
    ['agent-x', 'all', true],
    ['KEEP THE', 'all', true],
    ['fs_read', 'exec', false],
    ['', 'fs_read', true],
  ];
  for (const [search, filter, shown] of cases) assert.equal(ruleMatches(r, search, filter), shown, `${search}/${filter}`);
});

test('action labels of the rule table', () => {
  assert.equal(ruleActionLabel(rule('a', 'unknown', 'allow', 1, { target_spec: { tool_name: 'tts' } })), 'Tts');
  assert.equal(ruleActionLabel(rule('a', 'config_change', 'allow', 1)), 'config change');
  assert.equal(ruleActionLabel(rule('a', 'channel', 'allow', 1)), 'Messaging');
});

test('effect badge class: allow and prompt keep their colour, anything else shows as deny', () => {
  for (const [effect, cls] of [
    ['allow', 'effect-allow'],
    ['prompt', 'effect-prompt'],
    ['deny', 'effect-deny'],
    ['allow_once', 'effect-deny'],
    [undefined, 'effect-deny'],
  ]) {
    assert.equal(effectClass(effect), cls, String(effect));
  }
});

test('a typed folder becomes a glob over everything inside it', () => {
  for (const [typed, glob] of [
    ['C:\\data\\**', 'C:\\data\\**'],
    ['C:\\data/', 'C:\\data/**'],
    [' C:\\data ', 'C:\\data/**'],
    ['C:\\data\\', 'C:\\data\\/**'],
  ]) {
    assert.equal(folderGlob(typed), glob);
  }
});

test('CSV export: fixed header, quoted values, doubled quotes, empty for null, no final newline', () => {
  const csv = auditCsv([
    { seq: 2, ts: 't2', action_type: 'exec', subject: null, decision: 'deny', rule_id: null, rationale: 'say "no"' },
    { seq: 1, ts: 't1', action_type: 'fs_read', subject: 'a', decision: 'allow', rule_id: 'r', rationale: 'x,y' },
  ]);
  assert.equal(
    csv,
    'seq,ts,action_type,subject,decision,rule_id,rationale\n' +
      '"2","t2","exec","","deny","","say ""no"""\n' +
      '"1","t1","fs_read","a","allow","r","x,y"',
  );
});

test('the chain banner by page fill and chain state', () => {
  const base = { ok: true, brokenAt: null, pageSize: 50 };
  assert.equal(chainText({ ...base, count: 50, page: 0 }), '✓ Audit chain integrity verified — Showing 50 entries (page 1 — more entries available)');
  assert.equal(chainText({ ...base, count: 12, page: 2 }), '✓ Audit chain integrity verified — Showing 12 entries (page 3 — showing all entries)');
  assert.equal(chainText({ ...base, count: 0, page: 1 }), '✓ Audit chain integrity verified — Showing 0 entries');
  assert.equal(chainText({ ...base, ok: false, brokenAt: 41, count: 3, page: 0 }), '⚠ Chain integrity BROKEN at sequence #41 — possible tampering detected!');
  assert.equal(chainText({ ...base, ok: false, count: 0, page: 0 }), '⚠ Chain integrity BROKEN at sequence # — possible tampering detected!');
  assert.deepEqual(decisionView('odd_value', true), { label: 'ODD VALUE', color: '#757575' });
  assert.deepEqual(decisionView('odd_value', false), { label: 'odd_value', color: '#757575' });
});

test('diagnostics: which repair a failing row sends, and the remap message', () => {
  assert.deepEqual(repairFor('plugin_hook', { sub_state: 'fail_closed' }), { component: 'plugin_hook_restart', caption: 'Restart Service' });
  assert.deepEqual(repairFor('velmoran_plugin', { sub_state: 'disabled' }), { component: 'velmoran_plugin', caption: 'Repair & Start' });
  assert.deepEqual(repairFor('plugin_hook', { sub_state: 'disabled' }), { component: 'plugin_hook', caption: 'Restart Quenmarle' });
  assert.deepEqual(repairFor('provider_config', {}), { component: 'provider_config', caption: 'Repair' });
  assert.equal(remapMessage({ remapped_count: 0, deleted_count: 0 }), 'No changes needed — all rules are valid.');
  assert.equal(
    remapMessage({ remapped_count: 2, deleted_count: 1 }),
    'Remapped 2 rule(s) to active workspace. Auto-removed 1 obsolete rule(s) (phantom categories or orphaned paths).',
  );
  assert.equal(
    remapMessage({ remapped_count: 0, deleted_count: 0, disabled_count: 1, disabled_rules: [{ rule_id: 'r-9', target_path: '/x' }] }),
    'Switched off 1 rule(s) that could not be remapped safely: r-9.',
  );
});

test('health rows come in the checklist order whatever the reply order; non-items are skipped', async () => {
  const { healthItems } = await import('../features/diagnostics/diagnosticsText.js');
  const reply = {
    gateway_mode: { ok: true },
    service_running: true,
    vault_access: { ok: true },
    velmoran_plugin: { ok: false },
    extra_item: { ok: true },
    plugin_hook: { ok: true },
  };
  assert.deepEqual(
    healthItems(reply).map(([id]) => id),
    ['gateway_mode', 'velmoran_plugin', 'plugin_hook', 'vault_access', 'extra_item'],
  );
});

test('web access countdown: whole minutes rounded up, hours from 60 minutes on', () => {
  const cases = [
    [4 * 3600_000, '4h'],
    [4 * 3600_000 - 45_000, '4h'],
    [4 * 3600_000 - 61_000, '3h 59m'],
    [3600_000 - 15_000, '1h'],
    [59 * 60_000, '59 min'],
    [1_000, '1 min'],
  ];
  for (const [ms, text] of cases) assert.equal(remainingText(ms), text, String(ms));
});
