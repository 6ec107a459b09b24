// The rule screens (Tools & Permissions with its rule editor, Presets, Folder Access) and the
// Activity Logs in real Chromium against the app's browser backend and the real policy
// service it launches: what they change is what the service then holds and decides.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { appSkipReason } from '../lib/app.mjs';
import { browserSkipReason } from '../lib/browser.mjs';
import { pageInvoke } from '../lib/page.mjs';
import { openApp, shot } from '../lib/policy-app.mjs';

const skip = appSkipReason() ?? browserSkipReason();
if (skip) console.log(`skipping the rule screen tests: ${skip}`);
const LIMIT = { timeout: 60_000 };

// A target spec without the members the service fills with null.
const target = (spec) => Object.fromEntries(Object.entries(spec ?? {}).filter(([, v]) => v !== null));

// Answers the confirm boxes in turn; records what they asked.
function answerDialogs(page, answers) {
  const asked = [];
  const handler = (dialog) => {
    asked.push(dialog.message());
    if (answers.shift()) dialog.accept();
    else dialog.dismiss();
    if (answers.length === 0) page.off('dialog', handler);
  };
  page.on('dialog', handler);
  return asked;
}

describe('rule screens against the real service', { skip: skip ?? false }, () => {
  let ctx;
  let page;
  let service;

  before(
    async () => {
      ctx = await openApp();
      ({ page, service } = ctx);
    },
    { timeout: 90_000 },
  );

  after(async () => {
    if (page) await pageInvoke(page, 'stop_service').catch(() => {});
    await ctx?.browser.close();
    await ctx?.app.stop();
  });

  test('a rule added, edited, switched off and deleted on screen decides in the service', LIMIT, async () => {
    const probe = 'git status --short';
    const before = await service.authorize('agent-rules', probe);
    assert.equal(before.decision, 'deny');

    await page.locator('.nav-item[data-screen="permissions"]').click();
    await page.locator('.rules-table tbody tr').first().waitFor();
    const listed = await page.locator('.rules-table tbody tr[data-rule]').evaluateAll((trs) => trs.map((tr) => tr.dataset.rule));
    assert.deepEqual(listed, (await service.rules()).map((r) => r.id), 'the table lists the service rules in its order');

    // Add.
    await page.locator('button', { hasText: '+ Add Rule' }).click();
    const editor = page.locator('.rule-editor');
    assert.equal(await editor.locator('h2').innerText(), 'New Rule');
    await editor.locator('#rule-cmd_pattern').fill('git *');
    await editor.locator('#rule-path_glob').fill('/tmp/typed');
    await editor.locator('#rule-path_glob').fill('');
    await editor.locator('#rule-effect').selectOption('allow');
    await editor.locator('#rule-precedence').fill('750');
    await editor.locator('#rule-notes').fill('e2e git rule');
    const sent = page.waitForRequest((req) => {
      const call = req.url().endsWith('/__bridge/invoke') ? JSON.parse(req.postData() ?? '{}') : {};
      return call.cmd === 'velmoran_api_proxy' && call.args.method === 'POST' && call.args.path === '/api/rules';
    });
    await editor.locator('button', { hasText: 'Save Rule' }).click();
    // What the editor sends: the defaults with the edits; a cleared field sends no member at all.
    assert.deepEqual(JSON.parse(JSON.parse((await sent).postData()).args.body), {
      effect: 'allow',
      action_type: 'exec',
      subject: '*',
      precedence: 750,
      enabled: true,
      target_spec: { cmd_pattern: 'git *' },
      scope: {},
      notes: 'e2e git rule',
    });
    await editor.waitFor({ state: 'detached' });
    const added = (await service.rules()).find((r) => r.notes === 'e2e git rule');
    assert.ok(added, 'the service holds the new rule');
    assert.deepEqual(
      [added.effect, added.action_type, added.subject, added.precedence, added.enabled, target(added.target_spec)],
      ['allow', 'exec', '*', 750, true, { cmd_pattern: 'git *' }],
    );
    const row = page.locator(`.rules-table tr[data-rule="${added.id}"]`);
    await row.waitFor();
    assert.equal((await service.authorize('agent-rules', probe)).decision, 'allow');
    assert.equal((await service.authorize('agent-rules', probe)).rule_id, added.id);
    await page.locator('.effect-pill[data-action="exec"] .effect-decision', { hasText: /^allow$/ }).waitFor();
    await shot(page, 'permissions');

    // Edit: the rule turns to deny and keeps what the form does not show.
    await row.locator('button[title="Edit"]').click();
    assert.equal(await editor.locator('h2').innerText(), 'Edit Rule');
    assert.equal(await editor.locator('#rule-cmd_pattern').inputValue(), 'git *');
    await editor.locator('#rule-effect').selectOption('deny');
    await shot(page, 'rule-editor');
    await editor.locator('button', { hasText: 'Save Rule' }).click();
    await editor.waitFor({ state: 'detached' });
    await row.locator('.effect-badge', { hasText: 'deny' }).waitFor();
    const edited = (await service.rules()).find((r) => r.id === added.id);
    assert.equal(edited.effect, 'deny');
    assert.equal(edited.notes, 'e2e git rule');
    const denied = await service.authorize('agent-rules', probe);
    assert.deepEqual([denied.decision, denied.rule_id], ['deny', added.id]);

    // A refused save keeps the editor open with what was typed and shows the service's answer.
    await row.locator('button[title="Edit"]').click();
    await editor.locator('#rule-precedence').fill('');
    await page.route('**/__bridge/invoke', async (route) => {
      const call = JSON.parse(route.request().postData() ?? '{}');
      if (call.cmd === 'velmoran_api_proxy' && call.args?.method === 'PUT') {
        await route.fulfill({ json: { ok: false, error: 'HTTP 500: {"error":"e2e refusal"}' } });
      } else {
        await route.continue();
      }
    });
    await editor.locator('button', { hasText: 'Save Rule' }).click();
    await page.locator('.error-banner', { hasText: 'HTTP 500: {"error":"e2e refusal"}' }).waitFor();
    await page.unroute('**/__bridge/invoke');
    assert.equal(await editor.locator('#rule-precedence').inputValue(), '0');
    await editor.locator('button', { hasText: 'Cancel' }).click();
    await editor.waitFor({ state: 'detached' });

    // Switched off: the rule no longer decides.
    await row.locator('button[title="Disable"]').click();
    await row.locator('button[title="Enable"]').waitFor();
    assert.equal((await service.rules()).find((r) => r.id === added.id).enabled, false);
    assert.equal(await row.getAttribute('class'), 'row-disabled');
    assert.notEqual((await service.authorize('agent-rules', probe)).rule_id, added.id);

    // Delete asks first; declining keeps it.
    let asked = answerDialogs(page, [false]);
    await row.locator('button[title="Delete"]').click();
    await page.waitForTimeout(200);
    assert.deepEqual(asked, [`Delete rule ${added.id}?`]);
    assert.ok((await service.rules()).some((r) => r.id === added.id));
    asked = answerDialogs(page, [true]);
    await row.locator('button[title="Delete"]').click();
    await row.waitFor({ state: 'detached' });
    assert.ok(!(await service.rules()).some((r) => r.id === added.id));
  });

  test('search and filter narrow the table; a protection rule needs two confirmations', LIMIT, async () => {
    // An id that is not a plain path segment still reaches its own rule.
    const GUARD = 'e2e guard/1?x#y';
    await service.call('POST', '/api/rules', {
      id: GUARD,
      effect: 'deny',
      action_type: 'config_change',
      subject: '*',
      precedence: 900,
      enabled: true,
      target_spec: {},
      scope: {},
      notes: 'velmoran-protection: keep the app safe',
    });
    await page.locator('.nav-item[data-screen="logs"]').click();
    await page.locator('.nav-item[data-screen="permissions"]').click();
    const row = page.locator(`.rules-table tr[data-rule="${GUARD}"]`);
    await row.waitFor();
    assert.equal(await row.locator('td').nth(1).innerText(), 'config change');

    const search = page.locator('input[placeholder="Search rules..."]');
    await search.fill('KEEP THE APP');
    assert.deepEqual(
      await page.locator('.rules-table tbody tr[data-rule]').evaluateAll((trs) => trs.map((tr) => tr.dataset.rule)),
      [GUARD],
    );
    await search.fill('E2E GUARD');
    await page.locator('.rules-table td', { hasText: 'No rules found. Default-deny applies to all sensitive actions.' }).waitFor();
    await search.fill('');
    await page.locator('.filter-row select').selectOption('fs_read');
    const types = await page.locator('.rules-table tbody tr[data-rule]').evaluateAll((trs) => trs.map((tr) => tr.dataset.rule));
    const readIds = (await service.rules()).filter((r) => r.action_type === 'fs_read').map((r) => r.id);
    assert.deepEqual(types, readIds);
    await page.locator('.filter-row select').selectOption('all');
    await row.locator('button[title="Disable"]').click();
    await row.locator('button[title="Enable"]').waitFor();
    assert.equal((await service.rules()).find((r) => r.id === GUARD).enabled, false);

    for (const answers of [[true, false], [false]]) {
      const asked = answerDialogs(page, [...answers]);
      await row.locator('button[title="Delete"]').click();
      await page.waitForTimeout(300);
      assert.equal(asked.length, answers.length);
      assert.ok((await service.rules()).some((r) => r.id === GUARD), 'declining keeps the protection rule');
    }
    const asked = answerDialogs(page, [true, true]);
    await row.locator('button[title="Delete"]').click();
    await row.waitFor({ state: 'detached' });
    assert.deepEqual(asked, [
      'This rule protects Velmoran from being modified by Dravimor. Removing it could allow the AI to disable its own safety controls. Continue?',
      "Confirm: You may need 'Reset to Defaults' to restore protection. Are you sure?",
    ]);
  });

  test('reset to defaults, then Advanced System Access turns on only after CONFIRM is typed, and off for all twelve', LIMIT, async () => {
    const ids = [
      'exec', 'fs-read', 'fs-write', 'fs-delete', 'fs-rename', 'fs-mkdir', 'channel', 'agent-spawn',
      'config-change', 'secrets-use', 'persistence', 'unknown',
    ].map((s) => `toggle-adv-${s}`);
    // Reset to Defaults asks first, then replaces every rule with the fresh-install set, whose
    // capability rules are all off.
    await service.call('POST', '/api/rules', {
      id: 'e2e-before-reset', effect: 'allow', action_type: 'fs_read', subject: '*', precedence: 1,
      enabled: true, target_spec: {}, scope: {}, notes: 'gone after reset',
    });
    await page.locator('.nav-item[data-screen="logs"]').click();
    await page.locator('.nav-item[data-screen="permissions"]').click();
    await page.locator('.rules-table tr[data-rule="e2e-before-reset"]').waitFor();
    let asked = answerDialogs(page, [false]);
    await page.locator('button', { hasText: 'Reset to Defaults' }).click();
    await page.waitForTimeout(300);
    assert.deepEqual(asked, ['Reset all rules to fresh install defaults?']);
    assert.ok((await service.rules()).some((r) => r.id === 'e2e-before-reset'), 'declining changes nothing');
    asked = answerDialogs(page, [true]);
    await page.locator('button', { hasText: 'Reset to Defaults' }).click();
    await page.locator('.rules-table tr[data-rule="e2e-before-reset"]').waitFor({ state: 'detached', timeout: 30_000 });
    const afterReset = await service.rules();
    assert.ok(!afterReset.some((r) => r.id === 'e2e-before-reset'));
    for (const id of ids) {
      assert.equal(afterReset.find((r) => r.id === id)?.enabled, false, `${id} is there, switched off`);
    }
    await page.waitForFunction(
      (n) => document.querySelectorAll('.rules-table tbody tr[data-rule]').length === n,
      afterReset.length,
    );
    assert.equal(await page.locator('.capability-row .badge', { hasText: /^Enabled/ }).count(), 0);
    await shot(page, 'permissions-defaults');

    // Saving a capability rule untouched in the editor keeps its own type and tool.
    const tts = page.locator('.rules-table tr[data-rule="toggle-tts"]');
    assert.equal(await tts.locator('td').nth(1).innerText(), 'Tts');
    await tts.locator('button[title="Edit"]').click();
    assert.equal(await page.locator('#rule-action').inputValue(), 'fs_read');
    await page.locator('.rule-editor button', { hasText: 'Save Rule' }).click();
    await page.locator('.rule-editor').waitFor({ state: 'detached' });
    const ttsRule = (await service.rules()).find((r) => r.id === 'toggle-tts');
    assert.deepEqual([ttsRule.action_type, ttsRule.target_spec.tool_name, ttsRule.enabled], ['unknown', 'tts', false]);

    const asa = page.locator('[data-capability="advanced"]');
    await asa.locator('.badge', { hasText: 'Disabled' }).waitFor();
    await asa.locator('button', { hasText: 'ON' }).click();
    const enable = asa.locator('.capability-confirm button', { hasText: 'Enable' });
    for (const typed of ['', 'confirm', 'CONFIRM ']) {
      await asa.locator('.capability-confirm input').fill(typed);
      assert.equal(await enable.isDisabled(), true, `"${typed}" must not enable`);
    }
    const enabledNow = async () => (await service.rules()).filter((r) => ids.includes(r.id) && r.enabled).length;
    assert.equal(await enabledNow(), 0);
    await asa.locator('.capability-confirm input').fill('CONFIRM');
    await shot(page, 'permissions-advanced-confirm');
    await enable.click();
    await asa.locator('.badge', { hasText: /^Enabled/ }).waitFor();
    await asa.locator('.capability-warning').waitFor();
    assert.equal(await enabledNow(), 12);

    // One rule left on still shows the row on; OFF switches all twelve off without asking.
    await service.call('POST', '/api/rules/toggle-adv-unknown/toggle', { enabled: false });
    await asa.locator('button', { hasText: 'OFF' }).click();
    await asa.locator('.badge', { hasText: 'Disabled' }).waitFor();
    assert.equal(await enabledNow(), 0);
  });

  test('a grant from an "always" approval is listed and revoked from the screen', LIMIT, async () => {
    await service.call('POST', '/api/rules', {
      id: 'e2e-ask-npm', effect: 'prompt', action_type: 'exec', subject: '*', precedence: 800,
      enabled: true, target_spec: { cmd_pattern: 'npm *' }, scope: {}, notes: 'ask for npm',
    });
    const asked = await service.authorize('agent-grant', 'npm install');
    assert.equal(asked.decision, 'prompt');
    await service.call('POST', `/api/prompts/${asked.prompt_id}/decide`, { decision: 'allow', scope: 'always' });
    const [grant] = (await service.call('GET', '/api/grants')).grants;
    assert.ok(grant, 'the approval stored a grant');

    await page.locator('.nav-item[data-screen="logs"]').click();
    await page.locator('.nav-item[data-screen="permissions"]').click();
    const row = page.locator(`.grants-table tr[data-grant="${grant.id}"]`);
    await row.waitFor();
    const cells = await row.locator('td').evaluateAll((tds) => tds.map((td) => td.innerText.trim()));
    // In words: what it covers (every exec through that tool, not only npm), that it lasts.
    assert.deepEqual(cells.slice(0, 4), [
      'ALLOW',
      'every shell command through the "exec" tool, anywhere',
      'Permanent, until revoked',
      'Unlimited',
    ]);
    await shot(page, 'permissions-grants');
    const questions = answerDialogs(page, [true]);
    await row.locator('button', { hasText: 'Revoke' }).click();
    await page.locator('.grants-section').waitFor({ state: 'detached' });
    assert.deepEqual(questions, ['Revoke the grant that allows every shell command through the "exec" tool, anywhere?']);
    assert.deepEqual((await service.call('GET', '/api/grants')).grants, []);
    await service.call('DELETE', '/api/rules/e2e-ask-npm');
  });

  test('web search: a chosen duration switches both web rules on and opens the network; OFF closes it', LIMIT, async () => {
    const web = page.locator('[data-capability="websearch"]');
    const webRules = async () =>
      (await service.rules()).filter((r) => r.id === 'toggle-websearch' || r.id === 'toggle-webfetch').map((r) => r.enabled);
    await web.locator('.web-status', { hasText: '🔴 Off' }).waitFor();
    await page.evaluate(() => localStorage.setItem('quenmarle-web-search-verified', JSON.stringify({ verified: true, message: 'ok' })));
    await web.locator('button', { hasText: 'ON' }).click();
    await web.locator('.duration-chooser button', { hasText: '1 hour' }).click();
    await web.locator('.web-status', { hasText: '🟢 On (turns off in 1h)' }).waitFor();
    assert.deepEqual(await webRules(), [true, true]);
    assert.deepEqual(await service.call('GET', '/api/online-mode'), { mode: 'everything' });
    await shot(page, 'permissions-web-search');

    await web.locator('button', { hasText: 'OFF' }).click();
    await web.locator('.web-status', { hasText: '🔴 Off' }).waitFor();
    assert.deepEqual(await webRules(), [false, false]);
    assert.deepEqual(await service.call('GET', '/api/online-mode'), { mode: 'offline' });
    assert.equal(await page.evaluate(() => localStorage.getItem('quenmarle-web-search-verified')), null);

    await web.locator('button', { hasText: 'ON' }).click();
    await web.locator('.duration-chooser button', { hasText: 'Always On' }).click();
    await web.locator('.web-status', { hasText: '🟢 On (Always On)' }).waitFor();
    await web.locator('button', { hasText: 'OFF' }).click();
    await web.locator('.web-status', { hasText: '🔴 Off' }).waitFor();
  });

  test('a preset applied on screen stores its five rules once, scoped to the typed folder', LIMIT, async () => {
    await page.locator('.nav-item[data-screen="presets"]').click();
    await page.locator('#preset-folder').fill('/srv/e2e-project');
    const card = page.locator('.preset-card[data-preset="balanced"]');
    await card.locator('button', { hasText: 'Apply' }).click();
    await card.locator('button', { hasText: '✓ Applied' }).waitFor();
    await shot(page, 'presets');
    const mine = (rules) => rules.filter((r) => r.id.startsWith('preset-balanced-'));
    let rules = mine(await service.rules());
    assert.deepEqual(
      rules.map((r) => [r.id, r.effect, r.target_spec.path_glob ?? null]).sort(),
      [
        ['preset-balanced-deny-agent_spawn', 'deny', null],
        ['preset-balanced-deny-net_connect', 'deny', null],
        ['preset-balanced-exec', 'allow', '/srv/e2e-project/**'],
        ['preset-balanced-read', 'allow', '/srv/e2e-project/**'],
        ['preset-balanced-write', 'allow', '/srv/e2e-project/**'],
      ],
    );
    // The button keeps saying "✓ Applied" until another preset is applied.
    await card.locator('button', { hasText: '✓ Applied' }).click({ timeout: 10_000 });
    await card.locator('button', { hasText: '✓ Applied' }).waitFor();
    rules = mine(await service.rules());
    assert.equal(rules.length, 5, 'applying again replaces the same five rules');
  });

  // "Read Only" means it: the project folder is what Safe's rules aim at, not a new workspace
  // root, where writes and commands would always be allowed.
  test('Safe with a project folder: reading there is allowed, a write or a command is denied', LIMIT, async () => {
    const folder = `/srv/e2e-safe-${process.pid}`;
    await page.locator('.nav-item[data-screen="presets"]').click();
    await page.locator('#preset-folder').fill(folder);
    const card = page.locator('.preset-card[data-preset="safe"]');
    await card.locator('button', { hasText: 'Apply' }).click();
    await card.locator('button', { hasText: '✓ Applied' }).waitFor();
    // A switch, not a stack: Balanced's rules went, and the screen says which preset holds.
    await page.locator('.active-preset[data-active-preset="safe"]').waitFor();
    assert.equal(await page.locator('.active-preset').textContent(), `Active preset: Safe — limited to ${folder}`);
    assert.deepEqual(
      (await service.rules()).filter((r) => r.id.startsWith('preset-balanced-')),
      [],
    );
    const write = await service.decide('fs_write', 'write', { path: `${folder}/notes.txt`, content: 'x' });
    assert.equal(write.decision, 'deny', JSON.stringify(write));
    const run = await service.decide('exec', 'exec', { command: 'touch notes.txt', cwd: folder });
    assert.equal(run.decision, 'deny', JSON.stringify(run));
    const read = await service.decide('fs_read', 'read', { path: `${folder}/notes.txt` });
    assert.equal(read.decision, 'allow', JSON.stringify(read));
  });

  // Applying a preset says what it overrides: a folder deny under Full Autonomy's allows (kept
  // deciding from the same warning as the folder screen's), and for Safe the "Always Allow"
  // grants that would keep it from being read-only, revoked with one confirmation.
  test('a preset names the rules of yours it overrules and the grants Safe must revoke', LIMIT, async () => {
    const folder = `/srv/e2e-private-${process.pid}`;
    const { rule: mine } = await service.call('POST', '/api/rules', {
      effect: 'deny', action_type: 'fs_write', subject: '*', precedence: 100, enabled: true,
      target_spec: { path_glob: `${folder}/**` }, scope: {}, notes: 'keep out',
    });
    const write = () => service.decide('fs_write', 'write', { path: `${folder}/plan.txt`, content: 'x' });
    await page.locator('.nav-item[data-screen="presets"]').click();
    await page.locator('#preset-folder').fill('');
    await page.locator('.preset-card[data-preset="full_autonomy"] button').click();
    const warning = page.locator(`.preset-outranked tr[data-overridden="${mine.id}"]`);
    await warning.waitFor();
    assert.match(await warning.textContent(), /preset-full-write \(allow write everywhere, priority 500\)/);
    assert.equal((await write()).rule_id, 'preset-full-write', 'what the screen says is so');
    await shot(page, 'presets-outranked');
    await warning.locator('button', { hasText: 'Place above (priority 501)' }).click();
    await page.locator('.preset-outranked').waitFor({ state: 'detached' });
    assert.equal((await service.rules()).find((r) => r.id === mine.id).precedence, 501);
    assert.equal((await write()).rule_id, mine.id);

    // Full Autonomy asks before a command; "Always Allow" stores a grant that Safe would not stop.
    const asked = await service.authorize('agent-preset', 'ls /');
    assert.equal(asked.decision, 'prompt', JSON.stringify(asked));
    await service.call('POST', `/api/prompts/${asked.prompt_id}/decide`, { decision: 'allow', scope: 'always' });
    const [grant] = (await service.call('GET', '/api/grants')).grants;
    await page.locator('.preset-card[data-preset="safe"] button').click();
    const confirm = page.locator('.preset-grants[data-grants-confirm="asked"]');
    await confirm.waitFor();
    assert.equal(
      await confirm.locator(`li[data-grant="${grant.id}"]`).textContent(),
      'Allows every shell command through the "exec" tool, anywhere',
    );
    assert.equal((await service.authorize('agent-preset', 'ls /')).decision, 'allow');
    await shot(page, 'presets-safe-grants');
    await confirm.locator('button', { hasText: 'Revoke it' }).click();
    await page.locator('.preset-revoked').waitFor();
    assert.deepEqual((await service.call('GET', '/api/grants')).grants, []);
    assert.equal((await service.authorize('agent-preset', 'ls /')).decision, 'deny');
    await service.call('DELETE', `/api/rules/${mine.id}`);
  });

  // A reset gives a fresh installation's rules: every capability switch off, whatever the user
  // had switched on.
  test('reset after turning Advanced System Access and a tool on: every switch is off', LIMIT, async () => {
    await page.locator('.nav-item[data-screen="permissions"]').click();
    const asa = page.locator('[data-capability="advanced"]');
    await asa.locator('.badge').first().waitFor();
    if ((await asa.locator('.badge', { hasText: /^Enabled/ }).count()) === 0) {
      await asa.locator('button', { hasText: 'ON' }).click();
      await asa.locator('.capability-confirm input').fill('CONFIRM');
      await asa.locator('.capability-confirm button', { hasText: 'Enable' }).click();
      await asa.locator('.badge', { hasText: /^Enabled/ }).waitFor();
    }
    await service.call('POST', '/api/rules/toggle-canvas/toggle', { enabled: true });
    const on = (await service.rules()).filter((r) => r.id.startsWith('toggle-') && r.enabled);
    assert.ok(on.length >= 13, `switched on first: ${on.map((r) => r.id)}`);
    answerDialogs(page, [true]);
    await page.locator('button', { hasText: 'Reset to Defaults' }).click();
    await asa.locator('.badge', { hasText: 'Disabled' }).waitFor({ timeout: 30_000 });
    const toggles = (await service.rules()).filter((r) => r.id.startsWith('toggle-'));
    assert.equal(toggles.length, 20);
    assert.deepEqual(
      toggles.filter((r) => r.enabled).map((r) => r.id),
      [],
      'every switch is off after the reset',
    );
    assert.equal(await page.locator('.capability-row .badge', { hasText: /^Enabled/ }).count(), 0);
    await shot(page, 'permissions-after-reset');
  });

  test('folder rules: the typed folder becomes a glob, edits keep notes, the list follows the service', LIMIT, async () => {
    await page.locator('.nav-item[data-screen="folders"]').click();
    await page.locator('.folder-table, .help-text').first().waitFor();
    await page.locator('button', { hasText: '+ Add Folder Rule' }).click();
    await page.locator('button', { hasText: 'Save Rule' }).click();
    await page.locator('.error-banner', { hasText: 'Path is required.' }).waitFor();
    await page.locator('#folder-path').fill('/srv/e2e-data/');
    await page.locator('#folder-action').selectOption('fs_write');
    await page.locator('#folder-permission').selectOption('prompt');
    await page.locator('#folder-notes').fill('e2e folder');
    await page.locator('button', { hasText: 'Save Rule' }).click();
    await page.locator('.folder-form').waitFor({ state: 'detached' });
    const stored = (await service.rules()).find((r) => r.notes === 'e2e folder');
    assert.deepEqual(
      [stored.effect, stored.action_type, target(stored.target_spec), stored.precedence],
      ['prompt', 'fs_write', { path_glob: '/srv/e2e-data/**' }, 100],
    );
    await page.locator(`.folder-table tr[data-rule="${stored.id}"]`).waitFor();
    const listed = await page.locator('.folder-table tbody tr').evaluateAll((trs) => trs.map((tr) => tr.dataset.rule));
    const withGlob = (await service.rules()).filter((r) => r.target_spec?.path_glob).map((r) => r.id);
    assert.deepEqual(listed, withGlob);
    await shot(page, 'folder-access');

    const row = page.locator(`.folder-table tr[data-rule="${stored.id}"]`);
    await row.locator('button[title="Edit"]').click();
    assert.equal(await page.locator('#folder-path').inputValue(), '/srv/e2e-data/**');
    await page.locator('#folder-notes').fill('');
    await page.locator('#folder-priority').fill('321');
    await page.locator('button', { hasText: 'Update Rule' }).click();
    await page.locator('.folder-form').waitFor({ state: 'detached' });
    const updated = (await service.rules()).find((r) => r.id === stored.id);
    assert.deepEqual([updated.precedence, updated.notes, updated.target_spec.path_glob], [321, 'e2e folder', '/srv/e2e-data/**']);
  });

  test('activity logs: a subject filter lists what the audit API lists, and the CSV export matches it', LIMIT, async () => {
    for (let i = 0; i < 3; i += 1) await service.authorize('agent-csv', `ls "dir ${i}"`);
    await service.authorize('agent-other', 'ls');
    await page.locator('.nav-item[data-screen="logs"]').click();
    await page.locator('.log-row[data-seq]').first().waitFor();
    await page.locator('.chain-indicator.ok').waitFor();
    await page.locator('input[placeholder="Filter by subject…"]').fill('agent-csv');
    const api = (await service.call('GET', '/api/audit?limit=50&subject=agent-csv')).entries;
    assert.equal(api.length, 3);
    await page.waitForFunction(
      (n) => document.querySelectorAll('.log-row[data-seq]').length === n,
      api.length,
    );
    const seqs = await page.locator('.log-row[data-seq]').evaluateAll((rows) => rows.map((r) => Number(r.dataset.seq)));
    assert.deepEqual(seqs, api.map((e) => e.seq));
    // Each row names the command its agent asked to run.
    const commands = await page.locator('.log-row[data-seq] .log-target').allInnerTexts();
    assert.deepEqual(commands, ['ls "dir 2"', 'ls "dir 1"', 'ls "dir 0"']);
    assert.equal(
      await page.locator('.chain-indicator').innerText(),
      '✓ Audit chain integrity verified — Showing 3 entries (page 1 — showing all entries)',
    );
    await page.locator(`.log-row[data-seq="${api[0].seq}"]`).click();
    await page.locator('.detail-drawer', { hasText: `Entry #${api[0].seq} Detail` }).waitFor();
    await shot(page, 'activity-logs');

    // The shell's save dialog answers with a path chosen by the user; a write the shell cannot
    // do falls back to a download of the same content.
    const csvPath = join(process.env.QM_BUILD_DIR ?? '/tmp', 'e2e-shots', 'audit-export.csv');
    await page.route('**/__bridge/invoke', async (route) => {
      const call = JSON.parse(route.request().postData() ?? '{}');
      if (call.cmd === 'shell:dialog_save') {
        assert.match(call.args.options.defaultPath, /^velmoran-audit-\d+\.csv$/);
        await route.fulfill({ json: { ok: true, value: csvPath } });
      } else {
        await route.continue();
      }
    });
    const downloaded = page.waitForEvent('download', { timeout: 5000 }).catch(() => null);
    await page.locator('button', { hasText: 'Export CSV' }).click();
    let text;
    const wrote = page.locator('.success-banner', { hasText: `Exported to ${csvPath}` });
    const outcome = await Promise.race([
      wrote.waitFor().then(() => 'written'),
      downloaded.then((d) => (d ? d : 'none')),
    ]);
    await page.unroute('**/__bridge/invoke');
    if (outcome === 'written') text = readFileSync(csvPath, 'utf8');
    else {
      assert.notEqual(outcome, 'none', 'neither written nor downloaded');
      text = readFileSync(await outcome.path(), 'utf8');
    }
    const q = (v) => `"${(v ?? '').toString().replace(/"/g, '""')}"`;
    const expected = [
      'seq,ts,action_type,subject,decision,rule_id,rationale',
      ...api.map((e) => [e.seq, e.ts, e.action_type, e.subject, e.decision, e.rule_id, e.rationale].map(q).join(',')),
    ].join('\n');
    assert.equal(text, expected);
  });
  // A late answer for an older filter must never replace the newer one's list.
  test('activity logs: a slow answer of an older filter does not overwrite the newer list', LIMIT, async () => {
    await service.authorize('agent-late', 'ls late');
    await service.authorize('agent-other', 'ls other');
    await page.locator('.nav-item[data-screen="presets"]').click();
    let releaseOld;
    const oldHeld = new Promise((resolve) => {
      releaseOld = resolve;
    });
    let heldOne = false;
    await page.route('**/__bridge/invoke', async (route) => {
      const call = JSON.parse(route.request().postData() ?? '{}');
      const path = call.cmd === 'velmoran_api_proxy' ? String(call.args?.path ?? '') : '';
      // The unfiltered first load is held back until the filtered one has been shown.
      if (!heldOne && path.startsWith('/api/audit') && !path.includes('subject=agent-late')) {
        heldOne = true;
        const response = await route.fetch();
        await oldHeld;
        await route.fulfill({ response });
        return;
      }
      await route.continue();
    });
    await page.locator('.nav-item[data-screen="logs"]').click();
    await page.locator('input[placeholder="Filter by subject…"]').fill('agent-late');
    const wanted = (await service.call('GET', '/api/audit?limit=50&subject=agent-late')).entries.map((e) => e.seq);
    await page.waitForFunction(
      (n) => document.querySelectorAll('.log-row[data-seq]').length === n,
      wanted.length,
    );
    releaseOld();
    await page.waitForTimeout(1000);
    const shown = await page.locator('.log-row[data-seq]').evaluateAll((rows) => rows.map((r) => Number(r.dataset.seq)));
    assert.deepEqual(shown, wanted, 'the older answer replaced the filtered list');
    await page.unroute('**/__bridge/invoke');
    await page.locator('input[placeholder="Filter by subject…"]').fill('');
  });

  test('activity logs: a full page offers the next one, which may be empty', LIMIT, async () => {
    await Promise.all(Array.from({ length: 50 }, (_, i) => service.authorize('agent-page', `ls ${i}`)));
    await page.locator('.nav-item[data-screen="presets"]').click();
    await page.locator('.nav-item[data-screen="logs"]').click();
    await page.locator('input[placeholder="Filter by subject…"]').fill('agent-page');
    const indicator = page.locator('.chain-indicator');
    await indicator.filter({ hasText: 'Showing 50 entries (page 1 — more entries available)' }).waitFor();
    const next = page.locator('button', { hasText: 'Next →' });
    const prev = page.locator('button', { hasText: '← Prev' });
    assert.equal(await prev.isDisabled(), true);
    await next.click();
    await page.locator('.log-message', { hasText: 'No log entries found.' }).waitFor();
    assert.equal(await indicator.innerText(), '✓ Audit chain integrity verified — Showing 0 entries');
    assert.equal(await next.isDisabled(), true);
    await prev.click();
    await indicator.filter({ hasText: 'Showing 50 entries (page 1' }).waitFor();
  });
});
