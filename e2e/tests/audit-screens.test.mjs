// The Security Audit and Diagnostics screens in real Chromium against the app's browser
// backend, its native checks and the real policy service: what they show is what the native
// commands report, and a fix or repair is shown done only once it answered.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pageInvoke } from '../lib/page.mjs';
import { appSkipReason } from '../lib/app.mjs';
import { browserSkipReason } from '../lib/browser.mjs';
import { openApp, shot } from '../lib/policy-app.mjs';

const skip = appSkipReason() ?? browserSkipReason();
const LIMIT = { timeout: 90_000 };

describe('security audit and diagnostics', { skip: skip ?? false }, () => {
  let ctx;
  let page;

  before(
    async () => {
      ctx = await openApp();
      ({ page } = ctx);
    },
    { timeout: 90_000 },
  );

  after(async () => {
    if (page) await pageInvoke(page, 'stop_service').catch(() => {});
    await ctx?.browser.close();
    await ctx?.app.stop();
  });

  // The agent platform's configuration, with a wide bind, remote access on and a stale token.
  const agentConfig = () => join(ctx.app.folders.data, 'DravimorVelmoran', 'dravimor', 'config.json');
  const WIDE = {
    gateway: { bind: '0.0.0.0', remote: { enabled: true }, controlUi: { token: 'stale-e2e-token' } },
  };
  const checkMark = (id) => page.locator(`.audit-card[data-id="${id}"] .audit-card-head span`).first().innerText();

  const native = async (cmd, args = {}) => {
    const reply = await pageInvoke(page, cmd, args);
    assert.equal(reply.error, undefined, `${cmd}: ${reply.error}`);
    return reply.value;
  };

  test('the audit shows the native report, changes nothing, and has no fixes outside full mode', LIMIT, async () => {
    mkdirSync(join(agentConfig(), '..'), { recursive: true });
    writeFileSync(agentConfig(), JSON.stringify(WIDE, null, 2));
    const before = readFileSync(agentConfig(), 'utf8');
    await page.locator('.nav-item[data-screen="security-audit"]').click();
    await page.locator('text=This is read-only and does not modify any settings or files.').waitFor();
    await page.locator('button', { hasText: 'Run Security Audit' }).click();
    await page.locator('.audit-summary').waitFor({ timeout: 60_000 });
    const report = await native('run_security_audit');
    const shown = await page.locator('.audit-card[data-kind="check"]').evaluateAll((cards) =>
      cards.map((c) => [c.dataset.id, c.querySelector('.audit-card-head').innerText.split('\n')[1]]),
    );
    assert.deepEqual(
      shown,
      report.checks.map((c) => [c.id, c.label]),
    );
    assert.equal(shown.length, 11);
    const issues = report.total_count - report.pass_count;
    const headline = report.overall_ok ? 'All checks passed' : `${issues} issue${issues === 1 ? '' : 's'} detected`;
    assert.match(await page.locator('.audit-summary').innerText(), new RegExp(`^${headline}\\n${report.pass_count}/11 checks passed · Mode: Velmoran \\(protected\\)`));
    const failing = report.checks.find((c) => !c.ok) ?? report.checks[0];
    await page.locator(`.audit-card[data-id="${failing.id}"] .audit-card-head`).click();
    assert.equal(
      await page.locator(`.audit-card[data-id="${failing.id}"] .audit-card-detail`).innerText(),
      failing.detail || 'No additional details.',
    );
    assert.equal(await checkMark('trust_boundary'), '❌');
    assert.equal(readFileSync(agentConfig(), 'utf8'), before, 'the audit changed the configuration');
    await page.locator('.fix-section', { hasText: 'Security Audit Fix is only available in Full Dravimor mode.' }).waitFor();
    assert.equal(await page.locator('button', { hasText: 'Run Security Fix' }).count(), 0);
    await shot(page, 'security-audit');
  });

  test('in full mode a confirmed fix run shows the fix report and a fresh audit', LIMIT, async () => {
    const dataDir = join(ctx.app.folders.data, 'dravimor-velmoran');
    mkdirSync(dataDir, { recursive: true });
    writeFileSync(join(dataDir, 'advanced_mode'), '1');
    await page.locator('.nav-item[data-screen="logs"]').click();
    await page.locator('.nav-item[data-screen="security-audit"]').click();
    await page.locator('.screen-desc', { hasText: 'You are in Full Dravimor mode' }).waitFor();
    await page.locator('button', { hasText: 'Run Security Audit' }).click();
    await page.locator('.audit-summary').waitFor({ timeout: 60_000 });
    await page.locator('button', { hasText: 'Run Security Fix' }).click();
    await page.locator('.fix-confirm button', { hasText: 'Cancel' }).click();
    await page.locator('button', { hasText: 'Run Security Fix' }).click();
    await page.locator('.fix-confirm button', { hasText: 'Yes, Run Fixes' }).click();
    await page.locator('.fix-result').waitFor({ timeout: 60_000 });
    const fixes = await page.locator('.audit-card[data-kind="fix"]').evaluateAll((cards) => cards.map((c) => c.dataset.id));
    assert.deepEqual(fixes, ['stale_tokens', 'bind_loopback', 'remote_access', 'plugin_config', 'device_token']);
    assert.match(await page.locator('.fix-result').innerText(), /^(All 5 fixes applied successfully|\d\/5 fixes applied)/);
    for (const id of ['stale_tokens', 'bind_loopback', 'remote_access']) {
      assert.equal(await page.locator(`.audit-card[data-id="${id}"] .audit-card-head span`).first().innerText(), '✅', id);
    }
    const fixed = JSON.parse(readFileSync(agentConfig(), 'utf8')).gateway;
    assert.deepEqual([fixed.bind, fixed.remote.enabled, fixed.controlUi?.token], ['loopback', false, undefined]);
    // The report under it is replaced by a fresh audit once that answers.
    await page
      .locator('.audit-card[data-id="trust_boundary"] .audit-card-head span', { hasText: '✅' })
      .first()
      .waitFor({ timeout: 60_000 });
    await shot(page, 'security-audit-fixed');
    await page.locator('button', { hasText: 'Clear Fix Results' }).click();
    await page.locator('button', { hasText: 'Run Security Fix' }).waitFor();
  });

  test('diagnostics shows the native reports; a repair is reported once it answered', LIMIT, async () => {
    // A configuration whose gateway mode is missing: a row to repair.
    const config = JSON.parse(readFileSync(agentConfig(), 'utf8'));
    delete config.gateway.mode;
    writeFileSync(agentConfig(), JSON.stringify(config, null, 2));
    await page.locator('.advanced-toggle').click();
    await page.locator('.nav-item[data-screen="diagnostics"]').click();
    await page.locator('.screen-title', { hasText: 'Diagnostics' }).waitFor({ timeout: 30_000 });
    const tokens = await native('token_alignment_check');
    const tile = page.locator('[data-tile="tokens"]');
    assert.match(await tile.innerText(), tokens.issues.length === 0 ? /Aligned/ : /Misaligned/);

    const health = await native('system_health_check');
    const ids = Object.entries(health).filter(([, v]) => v && typeof v === 'object' && 'ok' in v).map(([k]) => k);
    const rows = await page.locator('[data-card="system-health"] .health-row').evaluateAll((rs) => rs.map((r) => r.dataset.item));
    assert.deepEqual([...rows].sort(), [...ids].sort());
    assert.deepEqual(rows.slice(0, 2), ['gateway_mode', 'gateway_token']);
    await shot(page, 'diagnostics');

    // provider_config has no repair: the native refusal is shown as the repair's outcome.
    assert.equal(health.provider_config.ok, false);
    await page.locator('[data-item="provider_config"] button', { hasText: 'Repair' }).click();
    await page.locator('.repair-message.error', { hasText: 'Repair failed: Unknown component: provider_config' }).waitFor();

    // A repair that works: its message appears together with the re-checked row, never before.
    const mode = page.locator('[data-item="gateway_mode"]');
    assert.equal(health.gateway_mode.ok, false);
    await mode.locator('button', { hasText: 'Repair' }).click();
    const message = page.locator('.repair-message');
    await message.filter({ hasNotText: 'provider_config' }).waitFor({ timeout: 30_000 });
    assert.equal(await mode.locator('button').count(), 0, 'the row was re-checked before the message showed');
    assert.equal((await mode.innerText()).split('\n')[0].trim(), '✓');
    assert.equal(await message.getAttribute('class'), 'diag-line repair-message');
    assert.equal(JSON.parse(readFileSync(agentConfig(), 'utf8')).gateway.mode, 'local');
    await shot(page, 'diagnostics-repaired');

    // Rules on folders that are gone: one moves into the workspace, one cannot move without
    // widening and is switched off; the card says which.
    const workspace = join(ctx.app.folders.data, 'DravimorVelmoran', 'dravimor', 'workspace');
    mkdirSync(workspace, { recursive: true });
    for (const [id, glob] of [
      ['e2e-stale-ws', '/gone-e2e/old/workspace/projects/**'],
      ['e2e-stale-other', '/gone-e2e/elsewhere/**'],
    ]) {
      await ctx.service.call('POST', '/api/rules', {
        id, effect: 'allow', action_type: 'fs_read', subject: '*', precedence: 300,
        enabled: true, target_spec: { path_glob: glob }, scope: {}, notes: 'stale e2e',
      });
    }
    await page.locator('button', { hasText: 'Refresh' }).click();
    const paths = page.locator('[data-card="paths"]');
    await paths.locator('.badge', { hasText: '2 rule(s) with missing paths' }).waitFor({ timeout: 30_000 });
    await paths.locator('.diag-line', { hasText: 'Rule e2e-stale-other: /gone-e2e/elsewhere/** (path not found)' }).waitFor();
    await shot(page, 'diagnostics-stale-paths');
    await paths.locator('button', { hasText: 'Fix Paths (update rules to current workspace)' }).click();
    await paths
      .locator('.fix-message', {
        hasText:
          'Remapped 1 rule(s) to active workspace. Switched off 1 rule(s) that could not be remapped safely: e2e-stale-other.',
      })
      .waitFor({ timeout: 30_000 });
    const after = await ctx.service.rules();
    const moved = after.find((r) => r.id === 'e2e-stale-ws');
    assert.ok(moved.target_spec.path_glob.endsWith('/workspace/projects/**'), moved.target_spec.path_glob);
    assert.equal(after.find((r) => r.id === 'e2e-stale-other').enabled, false);
  });
});

// Where bubblewrap cannot start, the agent is not contained: the audit says so as a failing
// check, with the reason.
describe('security audit without the sandbox', { skip: skip ?? false }, () => {
  let ctx;
  let page;

  before(
    async () => {
      ctx = await openApp({ env: { QUENMARLE_BWRAP: '/nonexistent/bwrap' } });
      ({ page } = ctx);
    },
    { timeout: 90_000 },
  );

  after(async () => {
    if (page) await pageInvoke(page, 'stop_service').catch(() => {});
    await ctx?.browser.close();
    await ctx?.app.stop();
  });

  test('the containment check fails and names the reason', LIMIT, async () => {
    await page.locator('.nav-item[data-screen="security-audit"]').click();
    await page.locator('button', { hasText: 'Run Security Audit' }).click();
    await page.locator('.audit-summary').waitFor({ timeout: 60_000 });
    const card = page.locator('.audit-card[data-id="agent_containment"]');
    assert.equal(await card.locator('.audit-card-head span').first().innerText(), '❌');
    assert.match(await card.locator('.audit-card-head').innerText(), /agent not contained/);
    await card.locator('.audit-card-head').click();
    assert.equal(
      await card.locator('.audit-card-detail').innerText(),
      'bubblewrap is not installed at /nonexistent/bwrap',
    );
    await shot(page, 'security-audit-not-contained');
  });

  test('the dashboard shows the failing containment check with its reason', LIMIT, async () => {
    await page.locator('.nav-item[data-screen="dashboard"]').click();
    const card = page.locator('[data-card="system-status"]');
    await card.locator('text=agent not contained').waitFor();
    assert.match(await card.locator('.badge-error', { hasText: 'agent not contained' }).innerText(), /agent not contained/);
    assert.equal(
      await card.locator('[data-containment-reason]').innerText(),
      'bubblewrap is not installed at /nonexistent/bwrap',
    );
    await shot(page, 'dashboard-not-contained');
  });
});
