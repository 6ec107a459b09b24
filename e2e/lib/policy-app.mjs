// The app in its browser backend with the real policy service started, a page on it, and a
// direct client of that service (admin and plugin tokens read from its configuration file).
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp } from './app.mjs';
import { launchBrowser } from './browser.mjs';
import { freePort, pageInvoke } from './page.mjs';

export async function shot(page, name) {
  const dir = join(process.env.QM_BUILD_DIR ?? '/tmp', 'e2e-shots');
  mkdirSync(dir, { recursive: true });
  // The screen scrolls inside the window's content area: grow the window to show all of it.
  const size = page.viewportSize();
  const height = await page.evaluate(() => {
    const c = document.querySelector('.content');
    return c ? c.scrollHeight + c.getBoundingClientRect().top : document.body.scrollHeight;
  });
  await page.setViewportSize({ width: size.width, height: Math.max(size.height, Math.ceil(height)) });
  await page.screenshot({ path: join(dir, `${name}.png`) });
  await page.setViewportSize(size);
}

// The service as the plugin and the app's proxy see it, asked directly with the tokens on disk.
export function serviceClient(app, url) {
  const config = JSON.parse(readFileSync(join(app.folders.data, 'dravimor-velmoran', 'config.json'), 'utf8'));
  const send = async (token, method, path, body) => {
    const res = await fetch(url + path, {
      method,
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    assert.ok(res.ok, `${method} ${path}: ${res.status}`);
    return res.json();
  };
  return {
    call: (method, path, body) => send(config.token, method, path, body),
    // What the plugin would be told for one action.
    decide: (action_type, tool_name, params) =>
      send(config.plugin_token, 'POST', '/api/authorize', {
        request_id: `e2e-${Math.random()}`,
        action_type,
        tool_name,
        params,
      }),
    rules: async () => (await send(config.token, 'GET', '/api/rules')).rules,
    authorize: (subject, command) =>
      send(config.plugin_token, 'POST', '/api/authorize', {
        request_id: `e2e-${Math.random()}`,
        subject,
        action_type: 'exec',
        tool_name: 'exec',
        params: { command },
      }),
  };
}

export async function openApp({ env = {} } = {}) {
  const port = await freePort();
  const app = await startApp({ env: { VELMORAN_PORT: String(port), ...env } });
  const browser = await launchBrowser();
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1180, height: 760 });
  await page.goto(app.loginUrl);
  await page.locator('.sidebar .nav-item').first().waitFor();
  const launched = await pageInvoke(page, 'launch_service');
  assert.equal(launched.value, true, `the service did not start: ${launched.error ?? ''}`);
  await pageInvoke(page, 'e2e_emit', { event: 'service-status-changed', payload: true });
  await page.locator('.service-indicator.up').waitFor();
  const config = await pageInvoke(page, 'get_velmoran_config');
  return { app, browser, page, service: serviceClient(app, config.value.url) };
}

