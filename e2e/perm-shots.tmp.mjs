// Throw-away: screenshots of changed screens at 1280x800 (not committed).
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { STANDIN_DIR, installStandIn, writeAgentConfig, writeServiceConfig } from './lib/agent.mjs';
import { startApp } from './lib/app.mjs';
import { launchBrowser } from './lib/browser.mjs';
import { freePort, pageInvoke } from './lib/page.mjs';

const out = '/tmp/perm-shots';
const root = mkdtempSync(join(tmpdir(), 'qm-shots-'));
const data = join(root, 'data');
const outside = join(root, 'outside');
mkdirSync(outside, { recursive: true });
const servicePort = await freePort();
const gatewayPort = await freePort();
writeServiceConfig(data, { port: servicePort, promptTimeoutSecs: 120 });
installStandIn(data);
writeAgentConfig(data, 'shots-gateway-token');
const app = await startApp({ env: { XDG_DATA_HOME: data, VELMORAN_PORT: String(servicePort), QUENMARLE_GATEWAY_PORT: String(gatewayPort) } });
const browser = await launchBrowser();
const page = await browser.context.newPage();
await page.setViewportSize({ width: 1280, height: 800 });
await page.goto(app.loginUrl);
console.log('launch', JSON.stringify(await pageInvoke(page, 'launch_service')));
await pageInvoke(page, 'e2e_emit', { event: 'service-status-changed', payload: true });
await page.locator('.service-indicator.up').waitFor({ timeout: 30_000 });
const shot = (name) => page.screenshot({ path: join(out, `${name}.png`) });
const nav = async (id) => {
  if (['services', 'diagnostics', 'identity', 'legal'].includes(id) && !(await page.locator('.advanced-section.open').count())) {
    await page.locator('.advanced-toggle').click();
    await page.waitForTimeout(400);
  }
  await page.locator(`.nav-item[data-screen="${id}"]`).click();
  await page.waitForTimeout(1500);
};
const step = process.argv[2] ?? 'all';
await nav('diagnostics');
await page.waitForTimeout(4000);
await shot('diagnostics-gateway-stopped');
await nav('services');
await shot('services');
await nav('identity');
await shot('backup');
await shot('sidebar-advanced-open');
await nav('dashboard');
await shot('dashboard');
await page.locator('button', { hasText: 'Enter Full Dravimor Mode' }).click();
await page.waitForTimeout(500);
await shot('dashboard-confirm-step');
await page.locator('button', { hasText: 'Cancel' }).click();
await page.locator('[data-card="kill-switch"] button').click();
await page.waitForTimeout(1500);
await shot('dashboard-kill-switch-guarded');
await page.locator('[data-card="kill-switch"] button').click();
await nav('presets');
await shot('presets');
await nav('permissions');
await page.waitForTimeout(1500);
await page.locator('.effective-card').scrollIntoViewIfNeeded();
await shot('permissions-effective-workspace');
// A prompt whose command hides characters.
const started = await pageInvoke(page, 'start_gateway');
console.log('start_gateway', JSON.stringify(started));
const adminToken = JSON.parse((await import('node:fs')).readFileSync(join(data, 'dravimor-velmoran', 'config.json'), 'utf8')).token;
await fetch(`http://127.0.0.1:${servicePort}/api/rules`, {
  method: 'POST',
  headers: { Authorization: `Bearer ${adminToken}`, 'Content-Type': 'application/json' },
  body: JSON.stringify({ effect: 'prompt', action_type: 'exec', precedence: 999, notes: 'ask' }),
});
const { GatewayClient } = await import(join(STANDIN_DIR, 'testing', 'client.js'));
const agent = new GatewayClient(`ws://127.0.0.1:${gatewayPort}/ws`);
await agent.open();
await agent.connect({ token: (await pageInvoke(page, 'get_gateway_token')).value });
agent.runTool('exec', { command: 'echo safe\u202E hs.txt\u202C\r; rm -rf ~/x \u001b[2K', cwd: outside });
const overlay = await browser.context.newPage();
await overlay.setViewportSize({ width: 420, height: 400 });
await overlay.goto(`${app.origin}/prompt-overlay.html`);
await overlay.locator('.prompt-command-block').waitFor({ timeout: 15_000 });
await overlay.screenshot({ path: join(out, 'overlay-escaped.png') });
await overlay.locator('button[data-choice="always_allow"]').click();
await overlay.screenshot({ path: join(out, 'overlay-always-allow.png') });
await nav('chat');
await page.waitForTimeout(3000);
await shot('pending-view');
agent.close();
await pageInvoke(page, 'stop_gateway').catch(() => {});
await browser.close();
await app.stop();
console.log('shots done');
