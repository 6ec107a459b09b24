// The app's own start-up task in the browser backend: it launches the real policy service
// and tells the open main page "backend-ready".
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { appSkipReason, startApp } from '../lib/app.mjs';
import { browserSkipReason, launchBrowser } from '../lib/browser.mjs';
import { moduleUrl } from '../lib/page.mjs';

const skip = appSkipReason() ?? browserSkipReason();
if (skip) console.log(`skipping the start-up tests: ${skip}`);

describe('start-up task', { skip: skip ?? false }, () => {
  let app;
  let browser;
  let page;

  before(async () => {
    browser = await launchBrowser();
    page = await browser.context.newPage();
    // Ten times the real waits: the service's first readiness probe comes 5 s after its
    // launch, long after the page below has opened its event stream.
    app = await startApp({ startupTask: true, env: { QUENMARLE_TIME_SCALE: '10' } });
    await page.goto(app.loginUrl);
    const bridge = await moduleUrl(page, 'bridge');
    await page.evaluate(async (url) => {
      const b = await import(url);
      let resolve;
      window.__backendReady = new Promise((r) => {
        resolve = r;
      });
      await b.listen('backend-ready', (e) => resolve(e.payload));
    }, bridge);
  }, { timeout: 60_000 });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('the main page receives backend-ready once the service is up', { timeout: 90_000 }, async () => {
    const payload = await page.evaluate(() => window.__backendReady);
    assert.equal(payload.service_up, true, JSON.stringify(payload));
    // No agent platform is installed here, so the gateway cannot be started.
    assert.equal(payload.gateway_up, false);
    assert.equal(typeof payload.plugin_hook_ok, 'boolean');
    assert.ok('version_check' in payload);

    // What the task left behind: the service's config and the models catalog.
    assert.ok(existsSync(join(app.folders.data, 'dravimor-velmoran', 'config.json')));
    const catalog = join(app.folders.data, 'DravimorVelmoran', 'dravimor', 'state', 'agents', 'main', 'agent', 'models.json');
    const providers = JSON.parse(readFileSync(catalog, 'utf8')).providers;
    assert.deepEqual(Object.keys(providers).sort(), ['anthropic', 'openai-codex']);
  });
});
