// The main window in real Chromium against the desktop app's browser backend: its frame
// with the sixteen screens, and the banners that stand in for the screens while the policy
// service is not up.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { appSkipReason, startApp } from '../lib/app.mjs';
import { browserSkipReason, launchBrowser } from '../lib/browser.mjs';
import { freePort, moduleUrl, pageInvoke, screenshot } from '../lib/page.mjs';

const skip = appSkipReason() ?? browserSkipReason();
if (skip) console.log(`skipping the main window tests: ${skip}`);
const LIMIT = { timeout: 30_000, skip: skip ?? false };

const SIDEBAR = [
  ['Chat', 'chat'],
  ['Dashboard', 'dashboard'],
  ['Presets', 'presets'],
  ['Folder Access', 'folders'],
  ['Tools & Permissions', 'permissions'],
  ['Activity Logs', 'logs'],
  ['Secrets Vault', 'secrets'],
  ['Security Audit', 'security-audit'],
  ['Models', 'models'],
  ['Channels', 'channels'],
  ['Memory', 'memory'],
  ['Reminders', 'reminders'],
  ['Services & Updates', 'services'],
  ['Diagnostics', 'diagnostics'],
  ['Backup', 'identity'],
  ['Legal', 'legal'],
];

// The reads the service-client test itself makes.
const OPERATION_READS = ['/api/audit?', '/api/immutable-rules'];

describe('main window frame', () => {
  let app;
  let browser;
  let page;

  before(async () => {
    if (skip) return;
    // The service is launched only when a test asks for it, on a port of its own.
    app = await startApp({ env: { VELMORAN_PORT: String(await freePort()) } });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1080, height: 640 });
    await page.goto(app.loginUrl);
    await page.locator('.sidebar .nav-item').first().waitFor();
  }, { timeout: 60_000 });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('the sidebar lists the sixteen screens in order, the last four folded under Advanced', LIMIT, async () => {
    const items = page.locator('.sidebar .nav-item');
    assert.equal(await items.count(), 16);
    const shown = await items.evaluateAll((els) =>
      els.map((el) => [el.querySelector('.nav-label').textContent, el.dataset.screen]),
    );
    assert.deepEqual(shown, SIDEBAR);
    assert.equal(await page.locator('.nav-item.active').getAttribute('data-screen'), 'chat');

    // Folded means no height at all; opening slides the group out.
    const advanced = page.locator('.advanced-section');
    assert.equal(await advanced.evaluate((el) => el.getBoundingClientRect().height), 0);
    await page.locator('.advanced-toggle').click();
    await page.waitForFunction(() => document.querySelector('.advanced-section').getBoundingClientRect().height > 100);
    assert.equal(await page.locator('.advanced-toggle-arrow').evaluate((el) => el.classList.contains('open')), true);
  });

  test('while the service is not up the banners stand in for every screen but Services', LIMIT, async () => {
    // Until something says how the service is, the window waits for it.
    await page.locator('.offline-banner h2', { hasText: 'Starting Quenmarle Services...' }).waitFor();
    assert.equal(await page.locator('.service-indicator').textContent(), 'Starting...');
    await screenshot(page, 'main-starting');

    await pageInvoke(page, 'e2e_emit', { event: 'service-status-changed', payload: false });
    await page.locator('.offline-banner h2', { hasText: 'Quenmarle Service Unavailable' }).waitFor();
    assert.equal(await page.locator('.service-indicator').textContent(), 'Service Offline');
    assert.match(await page.locator('.offline-banner code').textContent(), /^http:\/\/127\.0\.0\.1:\d+$/);
    await screenshot(page, 'main-service-unavailable');

    await page.locator('.nav-item[data-screen="dashboard"]').click();
    assert.equal(await page.locator('.nav-item.active').getAttribute('data-screen'), 'dashboard');
    assert.equal(await page.locator('.offline-banner').count(), 1);

    await page.locator('.offline-banner button', { hasText: 'Manage Services' }).click();
    assert.equal(await page.locator('.nav-item.active').getAttribute('data-screen'), 'services');
    await page.locator('.screen-title', { hasText: 'Services & Updates' }).waitFor();
    assert.equal(await page.locator('.offline-banner').count(), 0);
  });

  test('with the service up the screen host shows the chosen screen', LIMIT, async () => {
    assert.equal((await pageInvoke(page, 'launch_service')).error, undefined);
    await page.locator('.service-indicator.up', { hasText: 'Service Online' }).waitFor();
    await page.locator('.nav-item[data-screen="permissions"]').click();
    await page.locator('.inspector-bottom-header', { hasText: 'Inspector' }).waitFor();
    await screenshot(page, 'main-screen-host');
  });

  test('a press on a title-bar button does not start a window drag', LIMIT, async () => {
    const calls = [];
    const watch = (req) => {
      if (new URL(req.url()).pathname === '/__bridge/invoke') calls.push(JSON.parse(req.postData()).cmd);
    };
    page.on('request', watch);
    try {
      // A tab's title bar has only its Quit, whose question is declined here.
      await page.locator('.titlebar-quit').click();
      await page.locator('.titlebar-title').click();
      await page.waitForTimeout(300);
    } finally {
      page.off('request', watch);
    }
    assert.deepEqual(
      calls.filter((c) => c.startsWith('shell:window')),
      ['shell:window_start_drag'],
    );
  });
  test('the service client sends each operation as one call of the native proxy', LIMIT, async () => {
    const calls = [];
    const watch = (req) => {
      if (new URL(req.url()).pathname !== '/__bridge/invoke') return;
      const call = JSON.parse(req.postData());
      // The window's own reads run meanwhile; of the reads, only the ones made below are compared.
      const ownRead = call.args?.method === 'GET' && !OPERATION_READS.some((p) => call.args.path.startsWith(p));
      if (call.cmd === 'velmoran_api_proxy' && !ownRead) {
        calls.push(call.args);
      }
    };
    page.on('request', watch);
    try {
      const api = await moduleUrl(page, 'api');
      await page.evaluate(async (url) => {
        const c = await import(url);
        const ops = [
          () => c.decidePrompt('p-1', 'allow', 'once'),
          () => c.decidePrompt('p-2', 'allow', 'ttl', 900),
          () => c.deleteRule('team/rule'),
          () => c.queryAudit({ limit: 50, offset: 0, subject: '' }),
          () => c.queryAudit({ limit: 10, offset: 20, action_type: 'exec', subject: 'a b&c' }),
          () => c.setOnlineMode('offline'),
          () => c.setKillSwitch(true),
          () => c.getImmutableRules(),
        ];
        // Only what is sent matters here; the answers may be failures.
        for (const op of ops) await op().catch(() => {});
      }, api);
    } finally {
      page.off('request', watch);
    }
    assert.deepEqual(calls, [
      { method: 'POST', path: '/api/prompts/p-1/decide', body: '{"decision":"allow","scope":"once"}' },
      { method: 'POST', path: '/api/prompts/p-2/decide', body: '{"decision":"allow","scope":"ttl","ttl_secs":900}' },
      // An id is one path segment, percent-encoded, so it cannot reach another route.
      { method: 'DELETE', path: '/api/rules/team%2Frule', body: null },
      { method: 'GET', path: '/api/audit?limit=50', body: null },
      { method: 'GET', path: '/api/audit?limit=10&offset=20&action_type=exec&subject=a+b%26c', body: null },
      { method: 'POST', path: '/api/online-mode', body: '{"mode":"offline"}' },
      { method: 'POST', path: '/api/killswitch', body: '{"enabled":true}' },
      { method: 'GET', path: '/api/immutable-rules', body: null },
    ]);
  });
  test('the dashboard asks three times before leaving guarded mode, and shows a failed permission system', LIMIT, async () => {
    const calls = [];
    const watch = (req) => {
      if (new URL(req.url()).pathname === '/__bridge/invoke') calls.push(JSON.parse(req.postData()).cmd);
    };
    await page.locator('.nav-item[data-screen="dashboard"]').click();
    const card = page.locator('[data-card="guard-mode"]');
    await card.locator('.card-value', { hasText: 'CONTROLLED (default)' }).waitFor();
    page.on('request', watch);
    try {
      await card.locator('button', { hasText: 'Enter Full Dravimor Mode' }).click();
      const field = card.locator('input[placeholder="Type CONFIRM"]');
      const proceed = card.locator('button', { hasText: 'Continue' });
      for (const text of ['confirm', 'CONFIRM ', ' CONFIRM', 'CONFIRMED', '']) {
        await field.fill(text);
        assert.equal(await proceed.isDisabled(), true, JSON.stringify(text));
      }
      await card.locator('button', { hasText: 'Cancel' }).click();
      await card.locator('button', { hasText: 'Enter Full Dravimor Mode' }).click();
      assert.equal(await field.inputValue(), '', 'cancelling cleared the typed word');
      await field.fill('CONFIRM');
      await proceed.click();
      const dialog = page.locator('[role="dialog"][aria-label="Full Dravimor Mode"]');
      await dialog.locator('pre', { hasText: 'Security warning — please read.' }).waitFor();
      await screenshot(page, 'dashboard-full-mode-dialog');
      // A click inside the dialog keeps it; the backdrop acts like "No".
      await dialog.locator('pre').click();
      assert.equal(await dialog.count(), 1);
      await page.locator('.modal-overlay').click({ position: { x: 5, y: 5 } });
      assert.equal(await dialog.count(), 0);
      await card.locator('button', { hasText: 'Enter Full Dravimor Mode' }).waitFor();
      assert.equal(calls.includes('set_advanced_mode'), false, 'nothing was switched');

      await card.locator('button', { hasText: 'Enter Full Dravimor Mode' }).click();
      await field.fill('CONFIRM');
      await proceed.click();
      await dialog.locator('button', { hasText: 'Yes — Continue to Full Dravimor' }).click();
      await page.waitForFunction(() => !document.querySelector('[role="dialog"]'));
    } finally {
      page.off('request', watch);
    }
    assert.equal(calls.filter((c) => c === 'set_advanced_mode').length, 1);

    await pageInvoke(page, 'e2e_emit', { event: 'plugin-hook-failed', payload: { reason: 'plugin_files_missing' } });
    const status = page.locator('[data-card="system-status"]');
    await status.locator('.badge-error', { hasText: 'Offline — actions blocked' }).waitFor();
    await status.locator('button', { hasText: 'Restart Quenmarle' }).waitFor();
    assert.ok(await status.evaluate((el) => el.classList.contains('card-killswitch')));
  });
});
