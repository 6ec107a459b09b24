// What the rule and log screens compute from the service's lists.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  auditCsv,
  chainText,
  decisionView,
  effectClass,
  folderGlob,
  ruleActionLabel,
  remainingText,
  ruleMatches,
} from '../shared/rules.js';
import { remapMessage, repairFor } from '../features/diagnostics/diagnosticsText.js';
import { activePresets, applyOutcome, presetFolder, rulesToRemoveFor } from '../features/presets/presetModel.js';
import { overrideProbe, overridingRule, placedAbove, probePath, ruleName } from '../shared/ruleOverride.js';
import { probeFolder } from '../features/permissions/effectiveModel.js';
import { fileReach } from '../features/dashboard/fileReach.js';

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

test('presets: which are active, and which rules a switch removes', () => {
  const rules = [
    rule('preset-full-write', 'fs_write', 'allow', 500),
    rule('preset-full-read', 'fs_read', 'allow', 500, { target_spec: { path_glob: '/p/**' } }),
    rule('preset-safe-deny-fs_write', 'fs_write', 'deny', 200),
    rule('preset-balanced-exec', 'exec', 'allow', 500, { enabled: false }),
    rule('preset-fullish', 'exec', 'allow', 1),
    rule('mine', 'fs_write', 'deny', 100),
  ];
  assert.deepEqual(activePresets(rules), ['safe', 'full_autonomy']);
  const cases = [
    ['safe', ['preset-full-write', 'preset-full-read', 'preset-balanced-exec']],
    ['full_autonomy', ['preset-safe-deny-fs_write', 'preset-balanced-exec']],
    ['balanced', ['preset-full-write', 'preset-full-read', 'preset-safe-deny-fs_write']],
  ];
  for (const [preset, removed] of cases) {
    assert.deepEqual(
      rulesToRemoveFor(preset, rules).map((r) => r.id),
      removed,
      preset,
    );
  }
  assert.equal(presetFolder('full_autonomy', rules), '/p');
  assert.equal(presetFolder('safe', rules), null);
});

test('an apply answer names what it lists and nothing from a partial or older answer', () => {
  const mine = rule('mine', 'fs_write', 'deny', 100);
  const by = rule('preset-full-write', 'fs_write', 'allow', 500);
  const grant = { id: 'g1', decision: 'allow', rule_like_spec: { action_type: 'exec' } };
  const cases = [
    [{ ok: true, preset: 'safe', rules_created: 5 }, [], []],
    [null, [], []],
    [{ outranked_rules: [{ rule: mine, by }, { rule: mine }, null], grants_still_allowing: [grant, {}] }, ['mine'], ['g1']],
    [{ outranked_rules: 'x', grants_still_allowing: { id: 'g' } }, [], []],
  ];
  for (const [answer, outranked, grants] of cases) {
    const outcome = applyOutcome('safe', answer);
    assert.deepEqual(
      [outcome.outranked.map((o) => o.rule.id), outcome.grants.map((g) => g.id)],
      [outranked, grants],
      JSON.stringify(answer),
    );
  }
});

test('a folder rule is overridden only by another rule with another effect', () => {
  const mine = rule('mine', 'fs_write', 'deny', 100, { target_spec: { path_glob: '/home/u/docs/**' } });
  const all = [mine, rule('preset-full-write', 'fs_write', 'allow', 500), rule('other-deny', 'fs_write', 'deny', 900)];
  const cases = [
    [{ rule_id: 'preset-full-write' }, 'preset-full-write'],
    [{ rule_id: 'mine' }, null],
    [{ rule_id: 'other-deny' }, null],
    [{ rule_id: 'immutable-protection-exec' }, null],
    [{ rule_id: null }, null],
  ];
  for (const [reply, winner] of cases) assert.equal(overridingRule(mine, reply, all)?.id ?? null, winner, String(reply.rule_id));
  assert.deepEqual(overrideProbe(mine), { actionType: 'fs_write', params: { path: '/home/u/docs/x' } });
  assert.equal(placedAbove(mine, all[1]).precedence, 501);
  for (const glob of ['**/config.json', 'docs/**', '/a/{b,c}/**', '']) {
    assert.equal(probePath(glob), null, glob);
  }
  assert.equal(overrideProbe({ ...mine, enabled: false }), null);
});

test('a typed folder to check loses its trailing slashes', () => {
  for (const [typed, folder] of [
    ['  /home/u/docs/ ', '/home/u/docs'],
    ['/', '/'],
    ['', null],
    ['   ', null],
  ]) {
    assert.equal(probeFolder(typed), folder, JSON.stringify(typed));
  }
});

test('the dashboard says where the presets let the agent write', () => {
  const cases = [
    [[], { kind: 'workspace' }],
    [[rule('preset-balanced-write', 'fs_write', 'allow', 500, { target_spec: { path_glob: '/w/**' } })], { kind: 'workspace' }],
    [[rule('preset-full-write', 'fs_write', 'allow', 500)], { kind: 'everywhere', preset: 'Full Autonomy' }],
    [[rule('preset-full-write', 'fs_write', 'allow', 500, { enabled: false })], { kind: 'workspace' }],
    [[rule('preset-safe-deny-fs_write', 'fs_write', 'deny', 200)], { kind: 'readonly' }],
    [[rule('preset-safe-deny-fs_write', 'fs_write', 'deny', 200, { enabled: false })], { kind: 'workspace' }],
    [[rule('mine', 'fs_write', 'allow', 500)], { kind: 'workspace' }],
  ];
  for (const [rules, reach] of cases) assert.deepEqual(fileReach(rules), reach, JSON.stringify(rules.map((r) => r.id)));
});

test('an overriding rule is named with what it does', () => {
  const cases = [
    [rule('preset-full-write', 'fs_write', 'allow', 500), 'preset-full-write (allow write everywhere, priority 500)'],
    [
      rule('r1', 'exec', 'deny', 900, { target_spec: { path_glob: '/srv/**' } }),
      'r1 (deny execute in /srv/**, priority 900)',
    ],
  ];
  for (const [r, text] of cases) assert.equal(ruleName(r), text);
});
