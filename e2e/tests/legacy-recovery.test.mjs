// Legacy Recovery when there is nothing to take over: no earlier agent folder at all, and one
// that holds only runtime files. Real Chromium against the app's browser backend.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { appSkipReason, startApp } from '../lib/app.mjs';
import { browserSkipReason, launchBrowser } from '../lib/browser.mjs';
import { freePort, pageInvoke } from '../lib/page.mjs';

const skip = appSkipReason() ?? browserSkipReason();
if (skip) console.log(`skipping the legacy recovery tests: ${skip}`);
const LIMIT = { timeout: 30_000 };

describe('legacy recovery with nothing to import', { skip: skip ?? false }, () => {
  let app;
  let browser;
  let page;

  before(async () => {
    app = await startApp({ env: { VELMORAN_PORT: String(await freePort()) } });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1080, height: 700 });
    await page.goto(app.loginUrl);
    await page.locator('.sidebar .nav-item').first().waitFor();
    const launched = await pageInvoke(page, 'launch_service');
    assert.equal(launched.value, true, `the service did not start: ${launched.error ?? ''}`);
    await page.locator('.service-indicator.up').waitFor();
    await page.locator('.advanced-toggle').click();
    await page.locator('.nav-item[data-screen="identity"]').click();
  }, { timeout: 60_000 });

  after(async () => {
    if (page) await pageInvoke(page, 'stop_service').catch(() => {});
    await browser?.close();
    await app?.stop();
  });

  test('no earlier agent folder: the not-found notice, and Done returns to the start', LIMIT, async () => {
    await page.locator('button', { hasText: 'Scan for Legacy Installs' }).click();
    const results = page.locator('.legacy-results');
    await results.waitFor();
    assert.equal(
      await results.locator('.info-banner').innerText(),
      'No legacy Dravimor installations found. If you have files to import, use Immortality Backup above to restore from a backup file instead.',
    );
    assert.equal(await results.locator('.legacy-root').count(), 0);
    await results.locator('button', { hasText: 'Done' }).click();
    await page.locator('button', { hasText: 'Scan for Legacy Installs' }).waitFor();
  });

  test('a folder with only runtime files is listed, and importing it fails with the reason', LIMIT, async () => {
    const root = join(app.folders.home, '.dravimor');
    for (const file of ['logs/gateway.log', 'state/gateway/tokens/device.json', 'workspace/node_modules/x.js']) {
      mkdirSync(join(root, file, '..'), { recursive: true });
      writeFileSync(join(root, file), 'runtime\n');
    }
    try {
      await page.locator('button', { hasText: 'Scan for Legacy Installs' }).click();
      const results = page.locator('.legacy-results');
      await results.waitFor();
      assert.equal(
        await results.locator('.success-banner').innerText(),
        'Found 0 importable files, skipped 3 unsafe runtime files.',
      );
      assert.match(await results.locator('.legacy-root').innerText(), /0 importable \| 3 skipped \(runtime\/unsafe\)/);
      assert.equal(await results.locator('.legacy-root summary').count(), 0, 'no file list for a root without files');
      await results.locator('button', { hasText: 'Import 0 Files' }).click();
      const banner = page.locator('.legacy-recovery > .error-banner');
      await banner.waitFor();
      assert.match(await banner.innerText(), /^No importable files found in this legacy installation\./);
      assert.equal(await page.locator('.legacy-results').count(), 0, 'the error phase shows only the banner');
      await banner.locator('button', { hasText: 'Dismiss' }).click();
      await page.locator('button', { hasText: 'Scan for Legacy Installs' }).waitFor();
      assert.equal(await page.locator('.legacy-recovery .error-banner').count(), 0);
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  });
});
