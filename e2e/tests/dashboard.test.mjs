// The Dashboard in real Chromium against the real policy service that the app launches
// itself: what it shows comes from the service, what it changes reaches the service, the
// admin token never reaches the page, and a stopped service puts the banner in its place.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { appSkipReason, startApp } from '../lib/app.mjs';
import { browserSkipReason, launchBrowser } from '../lib/browser.mjs';
import { freePort, pageInvoke, screenshot } from '../lib/page.mjs';

const skipBase = appSkipReason() ?? browserSkipReason();
if (skipBase) console.log(`skipping the dashboard tests: ${skipBase}`);
const LIMIT = { timeout: 40_000 };

// The pid of the service that listens on `port` (its environment names the port).
function servicePid(port) {
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      const env = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      if (cmd.includes('velmoran-service') && env.includes(`VELMORAN_PORT=${port}`)) return Number(pid);
    } catch {
      // Gone, or not ours.
    }
  }
  return null;
}

// The service's own view, asked directly with the admin token the test reads from disk.
function serviceClient(app, url) {
  const config = JSON.parse(readFileSync(join(app.folders.data, 'dravimor-velmoran', 'config.json'), 'utf8'));
  const call = async (method, path, body) => {
    const res = await fetch(url + path, {
      method,
      headers: { Authorization: `Bearer ${config.token}`, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    assert.equal(res.status, 200, `${method} ${path}`);
    return res.json();
  };
  return { token: config.token, call };
}

describe('dashboard against the real service', { skip: skipBase ?? false }, () => {
  let app;
  let browser;
  let page;
  let service;
  let port;
  const seen = []; // every text the page sent or received
  const pending = [];

  before(async () => {
    port = await freePort();
    app = await startApp({ env: { VELMORAN_PORT: String(port) } });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1080, height: 640 });
    page.on('request', (req) => {
      seen.push(req.url(), JSON.stringify(req.headers()), req.postData() ?? '');
    });
    page.on('response', (res) => {
      seen.push(JSON.stringify(res.headers()));
      // Event streams never end; their messages are read through the page instead.
      if ((res.headers()['content-type'] ?? '').startsWith('text/event-stream')) return;
      pending.push(res.text().then((t) => seen.push(t), () => {}));
    });
    page.on('console', (m) => seen.push(m.text()));
    await page.goto(app.loginUrl);
    // Started the way the Services screen starts it; the page learns of it by its events.
    await page.locator('.offline-banner h2', { hasText: 'Starting Quenmarle Services...' }).waitFor();
    const launched = await pageInvoke(page, 'launch_service');
    assert.equal(launched.error, undefined);
    await page.locator('.service-indicator.up', { hasText: 'Service Online' }).waitFor();
    const config = await pageInvoke(page, 'get_velmoran_config');
    assert.ok(config.value, `get_velmoran_config failed: ${config.error}`);
    service = serviceClient(app, config.value.url);
    assert.ok(service.token.length >= 16, 'the service wrote an admin token');
  }, { timeout: 60_000 });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('the dashboard shows the service state and its switches change the service', LIMIT, async () => {
    await page.locator('.nav-item[data-screen="dashboard"]').click();
    const killCard = page.locator('[data-card="kill-switch"]');
    const statusCard = page.locator('[data-card="system-status"]');
    const networkCard = page.locator('[data-card="network-mode"]');
    await killCard.locator('.card-value', { hasText: 'Inactive' }).waitFor();
    await statusCard.locator('.badge', { hasText: 'Intact' }).waitFor();
    await statusCard.locator('.badge', { hasText: /^0\.1\.349/ }).waitFor();
    assert.equal(await networkCard.locator('.mode-badge').getAttribute('data-mode'), 'offline');
    await screenshot(page, 'dashboard');

    await killCard.locator('button', { hasText: 'Enable Kill Switch' }).click();
    await killCard.locator('.card-value', { hasText: /^🔴 ACTIVE/ }).waitFor();
    assert.deepEqual(await service.call('GET', '/api/killswitch'), { enabled: true });
    // Guarded mode: the headline names what the service now denies, and what it still lets through.
    assert.equal(await killCard.locator('.card-value').textContent(), '🔴 ACTIVE — outside actions blocked');
    assert.match(await killCard.locator('.card-desc').textContent(), /^Blocked: commands outside its workspace, going online/);
    await statusCard.locator('.badge', { hasText: 'Active — kill switch on' }).waitFor();
    assert.ok(await killCard.evaluate((el) => el.classList.contains('card-killswitch')));
    await screenshot(page, 'dashboard-kill-switch-active');
    await killCard.locator('button', { hasText: 'Disable Kill Switch' }).click();
    await killCard.locator('.card-value', { hasText: 'Inactive' }).waitFor();
    assert.deepEqual(await service.call('GET', '/api/killswitch'), { enabled: false });

    await networkCard.locator('button', { hasText: 'Apis Only' }).click();
    await networkCard.locator('.mode-badge[data-mode="apis_only"]').waitFor();
    assert.equal((await service.call('GET', '/api/online-mode')).mode, 'apis_only');
    await networkCard.locator('button', { hasText: '15m' }).click();
    await networkCard.locator('button', { hasText: 'Apply' }).click();
    await page.locator('.toast', { hasText: 'Network access set for 15 minutes' }).waitFor();
    await screenshot(page, 'dashboard-network-apis-only');
    await networkCard.locator('button', { hasText: 'Offline' }).click();
    await networkCard.locator('.mode-badge[data-mode="offline"]').waitFor();
    assert.equal((await service.call('GET', '/api/online-mode')).mode, 'offline');
    assert.equal(await networkCard.locator('button', { hasText: 'Apply' }).count(), 0);

    // A change made elsewhere shows at the next refresh.
    await service.call('POST', '/api/killswitch', { enabled: true });
    await killCard.locator('.card-value', { hasText: /^🔴 ACTIVE/ }).waitFor({ timeout: 8000 });
    await service.call('POST', '/api/killswitch', { enabled: false });
    await killCard.locator('.card-value', { hasText: 'Inactive' }).waitFor({ timeout: 8000 });
  });

  test('a gateway that ended on its own is told on the dashboard, with why it stays down', LIMIT, async () => {
    await page.locator('.nav-item[data-screen="dashboard"]').click();
    const notice = page.locator('[data-notice="gateway-exited"]');
    const cases = [
      { payload: { exit_code: 137, restarting: true, reason: '' }, text: /exit code 137\)\. Quenmarle is starting it again\./ },
      {
        payload: { exit_code: 137, restarting: false, reason: 'The kill switch is on, so the gateway stays stopped.' },
        text: /It was not started again\. The kill switch is on, so the gateway stays stopped\./,
      },
    ];
    for (const { payload, text } of cases) {
      await pageInvoke(page, 'e2e_emit', { event: 'gateway-exited', payload });
      await notice.filter({ hasText: text }).waitFor();
    }
    await screenshot(page, 'dashboard-gateway-exited');
    await notice.locator('button', { hasText: 'Dismiss' }).click();
    await notice.waitFor({ state: 'detached' });
  });

  test('the admin token is nowhere in the page: not in its scripts, storage, requests or replies', LIMIT, async () => {
    await Promise.all(pending);
    const inPage = await page.evaluate(async () => {
      const scripts = [...document.querySelectorAll('script[src], link[rel="modulepreload"]')].map(
        (el) => el.src || el.href,
      );
      const sources = await Promise.all(scripts.map((u) => fetch(u).then((r) => r.text())));
      const storage = (s) => Object.keys(s).map((k) => `${k}=${s.getItem(k)}`);
      return [
        document.documentElement.outerHTML,
        document.cookie,
        ...storage(localStorage),
        ...storage(sessionStorage),
        ...sources,
      ];
    });
    const cookies = await browser.context.cookies();
    const texts = [...seen, ...inPage, JSON.stringify(cookies)];
    assert.ok(seen.some((t) => t.includes('velmoran_api_proxy')), 'the page reached the service through the proxy');
    assert.ok(seen.some((t) => t.includes('/api/status')), 'the log holds the service calls');
    const leaks = texts.filter((t) => t.includes(service.token));
    assert.deepEqual(leaks.map((t) => t.slice(0, 200)), []);
  });

  test('a stopped service puts the banner in place of the screens', LIMIT, async () => {
    await page.locator('.nav-item[data-screen="dashboard"]').click();
    assert.equal((await pageInvoke(page, 'stop_service')).error, undefined);
    await page.locator('.offline-banner h2', { hasText: 'Quenmarle Service Unavailable' }).waitFor();
    assert.equal(await page.locator('.service-indicator').textContent(), 'Service Offline');
    assert.equal(await page.locator('[data-card="kill-switch"]').count(), 0);
    await screenshot(page, 'dashboard-service-stopped');

    await page.locator('.offline-banner button', { hasText: 'Manage Services' }).click();
    await page.locator('.screen-title', { hasText: 'Services & Updates' }).waitFor();
  });

  test('a service that dies without a word is noticed by the poll', LIMIT, async () => {
    assert.equal((await pageInvoke(page, 'launch_service')).error, undefined);
    await page.locator('.service-indicator.up').waitFor();
    await page.locator('.nav-item[data-screen="dashboard"]').click();
    await page.locator('[data-card="kill-switch"]').waitFor();
    const pid = servicePid(port);
    assert.ok(pid, 'the launched service runs');
    process.kill(pid, 'SIGKILL');
    await page.locator('.offline-banner h2', { hasText: 'Quenmarle Service Unavailable' }).waitFor({ timeout: 15_000 });
    assert.equal(await page.locator('.service-indicator').textContent(), 'Service Offline');
  });
});
