// A new user's first run in real Chromium against the app's browser backend, from an empty
// sandbox home: the licence agreement, the setup wizard driving the real setup (npm installs
// the stand-in agent platform, the plugin is staged, the real service starts, the gateway
// starts guarded), the ready dashboard, Services & Updates, Legacy Recovery of an earlier
// agent folder, and the removal of everything the app owns.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { appLog, appSkipReason, startApp } from '../lib/app.mjs';
import { browserSkipReason, launchBrowser } from '../lib/browser.mjs';
import { freePort, moduleUrl, pageInvoke, until } from '../lib/page.mjs';

const skip = appSkipReason() ?? browserSkipReason();
if (skip) console.log(`skipping the first-run tests: ${skip}`);
const LIMIT = { timeout: 60_000 };
const SETUP_LIMIT = { timeout: 240_000 };

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const APP_VERSION = JSON.parse(readFileSync(join(repo, 'desktop', 'ui', 'package.json'), 'utf8')).version;
const STEPS = ['node', 'envscan', 'dravimor', 'configure', 'plugin', 'service', 'gateway'];

const buildDir = process.env.QM_BUILD_DIR ?? join(repo, 'build');
const shotDir = join(buildDir, 'e2e-shots');
async function shot(page, name) {
  mkdirSync(shotDir, { recursive: true });
  await page.waitForTimeout(350); // views fade in
  await page.screenshot({ path: join(shotDir, `${name}.png`) });
}

function write(path, text) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

// Two earlier agent folders: identity, memories, prompts and documents to take over, and
// runtime files (tokens, devices, logs, caches, dot files) that must stay behind.
function writeLegacyFixture(home) {
  const main = join(home, '.dravimor');
  write(join(main, 'workspace', 'SOUL.md'), 'legacy soul\n');
  write(join(main, 'workspace', 'IDENTITY.md'), '- **Name:** Tovik\n');
  write(join(main, 'workspace', 'memory', '2026-03-01.md'), 'legacy memory\n');
  write(join(main, 'prompts', 'greeting.md'), 'Say hello.\n');
  write(join(main, 'workspace', 'notes.txt'), 'not an identity file\n');
  write(join(main, 'state', 'gateway', 'tokens', 'device-token.json'), '{"token":"legacy-secret-token"}\n');
  write(join(main, 'devices', 'paired.json'), '{}\n');
  write(join(main, 'logs', 'gateway.log'), 'old log\n');
  write(join(main, 'memory', '.cache', 'index.bin'), 'cache\n');
  const dev = join(home, '.dravimor-dev');
  write(join(dev, 'docs', 'readme.md'), 'dev docs\n');
  write(join(dev, 'node_modules', 'x', 'index.js'), '\n');
  return {
    main,
    dev,
    importable: { [main]: ['IDENTITY.md', 'SOUL.md', 'memory/2026-03-01.md', 'prompts/greeting.md'], [dev]: ['docs/readme.md'] },
  };
}

// Every file below `dir`, at any depth.
function countFiles(dir) {
  return readdirSync(dir, { recursive: true, withFileTypes: true }).filter((e) => e.isFile()).length;
}

// The pid of the stand-in gateway that listens on `port`.
function gatewayPid(port) {
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      const at = cmd.indexOf('--port');
      if (cmd.includes('gateway') && cmd.includes('run') && at >= 0 && cmd[at + 1] === String(port)) return Number(pid);
    } catch {
      // Gone, or not ours.
    }
  }
  return null;
}

// The last four screens sit in the folded Advanced group.
async function navigate(page, id) {
  if (['services', 'diagnostics', 'identity', 'legal'].includes(id) && (await page.locator('.advanced-section.open').count()) === 0) {
    await page.locator('.advanced-toggle').click();
  }
  await page.locator(`.nav-item[data-screen="${id}"]`).click();
}

describe('first run to a guarded agent', { skip: skip ?? false }, () => {
  let app;
  let browser;
  let page;
  let gatewayPort;
  let servicePort;
  let fixture;
  let dataDir; // the app's data folder
  let managedRoot; // the managed installation
  let agentSource; // where setup takes the agent platform's package from
  const calls = []; // native commands the page sent

  before(async () => {
    gatewayPort = await freePort();
    servicePort = await freePort();
    agentSource = mkdtempSync(join(tmpdir(), 'qm-e2e-agent-source-'));
    app = await startApp({
      firstRun: true,
      startupTask: true,
      env: {
        VELMORAN_PORT: String(servicePort),
        QUENMARLE_GATEWAY_PORT: String(gatewayPort),
        QUENMARLE_AGENT_SOURCE: agentSource,
      },
    });
    dataDir = join(app.folders.data, 'dravimor-velmoran');
    managedRoot = join(app.folders.data, 'DravimorVelmoran');
    fixture = writeLegacyFixture(app.folders.home);
    browser = await launchBrowser();
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.origin });
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1080, height: 760 });
    page.on('request', (req) => {
      if (!req.url().endsWith('/__bridge/invoke')) return;
      try {
        calls.push(JSON.parse(req.postData() ?? '{}').cmd);
      } catch {
        // Not a command.
      }
    });
    await page.goto(app.loginUrl);
  }, { timeout: 90_000 });

  after(async () => {
    if (page) {
      await pageInvoke(page, 'stop_gateway').catch(() => {});
      await pageInvoke(page, 'stop_service').catch(() => {});
    }
    await browser?.close();
    await app?.stop();
    if (agentSource) rmSync(agentSource, { recursive: true, force: true });
  });

  test('the licence agreement must be ticked, is accepted once, and is not asked again', LIMIT, async () => {
    await page.locator('.wizard-title', { hasText: 'Important Safety Notice' }).waitFor();
    assert.equal(await page.locator('.wizard-subtitle').innerText(), 'Please read and accept before continuing (v1.0)');
    const text = await page.locator('.eula-text').innerText();
    for (const heading of ['1. ACCEPTANCE', '5. USER RESPONSIBILITY', '7. THIRD-PARTY SOFTWARE', '8. TERMINATION']) {
      assert.ok(text.includes(heading), heading);
    }
    const button = page.locator('.wizard-actions button');
    const box = page.locator('.wizard-accept-row input[type="checkbox"]');
    assert.equal(await button.innerText(), 'I Accept — Continue');
    assert.ok(await button.isDisabled());
    await box.check();
    assert.ok(await button.isEnabled());
    await box.uncheck();
    assert.ok(await button.isDisabled());
    await box.check();
    await shot(page, 'eula');

    await button.dblclick();
    await page.locator('.wizard-title', { hasText: 'Welcome to Quenmarle' }).waitFor();
    assert.equal(calls.filter((c) => c === 'accept_eula').length, 1);
    assert.equal(readFileSync(join(dataDir, 'eula_accepted'), 'utf8'), '1.0');

    // A new start goes straight to the wizard.
    await page.reload();
    await page.locator('.wizard-title', { hasText: 'Welcome to Quenmarle' }).waitFor();
    assert.equal(await page.locator('.eula-text').count(), 0);
  });

  test('setup runs its seven steps live and ends ready on the dashboard with a guarded gateway', SETUP_LIMIT, async () => {
    // What the machine already has: Node.js, and no agent platform of ours yet (the start-up
    // task may have staged the plugin and started the service already).
    const prechecks = (await page.locator('.precheck-row').allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim());
    assert.equal(prechecks.length, 5);
    assert.equal(prechecks[0], '✓ Node.js');
    assert.equal(prechecks[1], '○ Dravimor CLI (managed) will be installed');
    assert.equal(prechecks[4], '○ Dravimor gateway will be installed');
    const rows = page.locator('.wizard-step');
    assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.dataset.step)), STEPS);
    for (const step of ['envscan', 'dravimor', 'configure', 'gateway']) {
      assert.match(await page.locator(`.wizard-step[data-step="${step}"]`).getAttribute('class'), /wizard-step-pending/, step);
    }
    await shot(page, 'wizard-welcome');

    // Every step event the page receives, through the same bridge the wizard listens on.
    const bridgeUrl = await moduleUrl(page, 'bridge');
    await page.evaluate(async (url) => {
      const { listen } = await import(url);
      window.__setupEvents = [];
      await listen('setup-step', (e) => window.__setupEvents.push([e.payload.step, e.payload.state]));
    }, bridgeUrl);

    // Something already listens on the gateway's port: a conflict, with a clean-up script to
    // copy; the earlier agent folders are listed as the user's data.
    const squatter = createServer();
    await new Promise((resolve) => squatter.listen(gatewayPort, '127.0.0.1', resolve));
    await page.locator('.wizard-actions button', { hasText: 'Start Setup' }).click();
    await page.locator('.wizard-title', { hasText: 'Existing Dravimor Detected' }).waitFor();
    assert.match(await page.locator('.warn-banner').innerText(), /^Quenmarle can install alongside existing artifacts/);
    // The configured gateway port, not a fixed one.
    const portSection = page.locator('.env-warning-section', { hasText: `Port ${gatewayPort} Conflict` });
    assert.match(await portSection.locator('li').innerText(), new RegExp(`^PID ${process.pid}( \\(.+\\))?$`));
    const listed = await page.locator('.env-warning-mild .env-warning-list li').allInnerTexts();
    assert.deepEqual(listed, [fixture.main, fixture.dev]);
    assert.ok(!existsSync(join(dataDir, 'setup_complete')));
    await shot(page, 'wizard-detected');
    await page.locator('button', { hasText: 'Copy Cleanup Script' }).click();
    await page.locator('button', { hasText: 'Copied!' }).waitFor();
    const script = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(script, /^# Dravimor cleanup script \(generated by Quenmarle\)\n/);
    assert.ok(script.includes(`\n# Stop process on port ${gatewayPort} (PID ${process.pid}`), script);
    assert.ok(script.includes(`\nkill ${process.pid}\n`), script);
    assert.doesNotMatch(script, /schtasks|Stop-Process/);
    assert.ok(script.includes(`#   ${fixture.main}\n#   ${fixture.dev}\n`), script);
    await new Promise((resolve) => squatter.close(resolve));

    // The install source has no package yet: the agent platform step fails and says why.
    await page.locator('button', { hasText: 'Continue Install (Recommended)' }).click();
    const failure = page.locator('.wizard-error');
    await failure.waitFor({ timeout: 60_000 });
    assert.match(await failure.innerText(), /^Setup failed: .+\nYou can retry below\. Check the step logs for details\./s);
    assert.equal(await page.locator('.wizard-actions .btn-primary').innerText(), 'Retry Setup');
    const dravimorStep = page.locator('.wizard-step[data-step="dravimor"]');
    assert.match(await dravimorStep.getAttribute('class'), /wizard-step-checking/, 'the failed step keeps its state');
    await dravimorStep.locator('button', { hasText: /^Logs \(\d+\)$/ }).click();
    await dravimorStep.locator('.log-line').first().waitFor();
    const failedLogLines = await dravimorStep.locator('.log-line').count();
    assert.ok(!existsSync(join(dataDir, 'setup_complete')));
    await failure.scrollIntoViewIfNeeded();
    await shot(page, 'wizard-failed');

    // With the package in place a retry goes through; the earlier log lines stay.
    copyFileSync(join(buildDir, 'agent-packages', 'dravimor-2026.3.28.tgz'), join(agentSource, 'dravimor-2026.3.28.tgz'));
    await page.evaluate(() => {
      window.__setupEvents.length = 0;
    });
    await page.locator('.wizard-actions button', { hasText: 'Retry Setup' }).click();
    // Only the state folders are left: the milder notice and no script.
    await page.locator('.wizard-title', { hasText: 'Existing Dravimor Detected' }).waitFor();
    assert.equal(
      await page.locator('.warn-banner').innerText(),
      "Only state directories were found. These won't conflict with Quenmarle's isolated installation.",
    );
    assert.equal(await page.locator('button', { hasText: 'Copy Cleanup Script' }).count(), 0);
    await page.locator('button', { hasText: 'Continue Install (Recommended)' }).click();
    await page.locator('.wizard-running', { hasText: 'Setting up Quenmarle…' }).waitFor();
    assert.equal(await page.locator('.wizard-error').count(), 0);
    // npm installing the stand-in is the slow step: seen live, with its log open.
    await page.locator('.wizard-step-checking[data-step="dravimor"], .wizard-step-running[data-step="dravimor"]').waitFor();
    // The retry's lines come after the failed attempt's.
    await dravimorStep.locator('button', { hasText: /^Logs \(\d+\)$/ }).click();
    await dravimorStep.locator('.wizard-log .log-line').nth(failedLogLines).waitFor();
    assert.ok(!existsSync(join(dataDir, 'setup_complete')), 'setup is not complete while it runs');
    await shot(page, 'wizard-installing');

    await page.locator('.wizard-title', { hasText: 'Setup Complete' }).waitFor({ timeout: 200_000 });
    assert.ok(existsSync(join(dataDir, 'setup_complete')));
    const events = await page.evaluate(() => window.__setupEvents);
    // Each step turns working and then done, in list order.
    const expected = STEPS.flatMap((step) => {
      const working = { node: 'checking', dravimor: 'checking', service: 'starting' }[step] ?? 'running';
      return [[step, working], [step, 'done']];
    });
    assert.deepEqual(events, expected);
    assert.equal(await page.locator('.wizard-step').count(), 0, 'the completion view replaced the steps');
    assert.match(await page.locator('.wizard-subtitle').innerText(), /Quenmarle is ready\. Controlled by default\./);
    await shot(page, 'wizard-complete');

    // The service's port is the configured one, never a fixed text.
    assert.match(await page.locator('.wizard-done-list').innerText(), new RegExp(`running at localhost:${servicePort}\\b`));
    // The extension's line says how its step ended, as the step's own log tells it.
    const log = appLog(app.folders.data);
    const extension = await page.locator('.wizard-done-list li', { hasText: 'Quenmarle extension' }).innerText();
    if (log.includes('[setup:plugin] Extension not discovered by CLI')) {
      assert.match(extension, /registered directly in Dravimor's configuration/);
    } else {
      assert.match(log, /\[setup:plugin\] Extension discovery confirmed\./);
      assert.match(extension, /listed by Dravimor/);
    }

    // The button lands where it says.
    await page.locator('button', { hasText: 'Open Quenmarle Dashboard' }).click();
    await page.locator('.service-indicator.up').waitFor({ timeout: 30_000 });
    await page.locator('.screen-title', { hasText: 'Dashboard' }).waitFor();
    assert.equal(await page.locator('.nav-item.active').getAttribute('data-screen'), 'dashboard');
    // The shell starts the gateway once setup is done; the plugin inside it answers.
    await until('the gateway', async () => (await pageInvoke(page, 'gateway_running')).value === true, 60_000);
    const enforcement = await pageInvoke(page, 'verify_velmoran_loaded');
    assert.equal(enforcement.value?.active, true, JSON.stringify(enforcement));
    assert.ok(gatewayPid(gatewayPort), 'the stand-in gateway runs on its port');
    await shot(page, 'dashboard-ready');
  });

  // Right after setup, with no repair in between: the gateway has its own token, and a client
  // that holds it gets in.
  test('a client reaches the agent with the gateway token, without a repair', LIMIT, async () => {
    const token = (await pageInvoke(page, 'get_gateway_token')).value;
    assert.equal(typeof token, 'string');
    assert.ok(token.length >= 32, 'a random token of its own');
    const service = JSON.parse(readFileSync(join(dataDir, 'config.json'), 'utf8'));
    assert.notEqual(token, service.plugin_token, 'never the plugin token');
    assert.notEqual(token, service.token, 'never the admin token');
    const { GatewayClient } = await import(join(repo, 'testbed', 'agent-platform', 'testing', 'client.js'));
    const client = new GatewayClient(`ws://127.0.0.1:${gatewayPort}/ws`);
    try {
      await client.open();
      const connected = await client.connect({ token });
      assert.equal(connected.ok, true, JSON.stringify(connected.error));
    } finally {
      client.close();
    }
    const repairs = ['repair_system_component', 'repair_device_token', 'repair_gateway_health', 'reconnect_dashboard'];
    assert.deepEqual(calls.filter((c) => repairs.includes(c)), []);
    const deep = (await pageInvoke(page, 'gateway_health_deep')).value;
    assert.equal(deep.gateway_auth_token_set, true);
    assert.equal(deep.overall_healthy, true, JSON.stringify(deep));
  });

  test('Services & Updates shows the real versions and restarts the gateway', LIMIT, async () => {
    await navigate(page, 'services');
    await page.locator('.screen-title', { hasText: 'Services & Updates' }).waitFor();
    const banner = page.locator('.success-banner', { hasText: 'Enforcement active' });
    await banner.waitFor({ timeout: 20_000 });
    for (const id of ['service', 'gateway']) {
      await page.locator(`.service-row[data-service="${id}"] .service-row-status`, { hasText: 'Running' }).waitFor();
    }
    const installed = JSON.parse(
      readFileSync(join(managedRoot, 'dravimor', 'cli', 'node_modules', 'dravimor', 'package.json'), 'utf8'),
    ).version;
    assert.equal(installed, '2026.3.28');
    assert.equal(await page.locator('.version-app').innerText(), APP_VERSION);
    await page.locator('.version-agent', { hasText: installed }).waitFor();
    await shot(page, 'services');

    const before = gatewayPid(gatewayPort);
    const gateway = page.locator('.service-row[data-service="gateway"]');
    await gateway.locator('button', { hasText: 'Restart' }).click();
    await gateway.locator('.service-row-status', { hasText: 'Starting…' }).waitFor();
    await gateway.locator('.service-row-status', { hasText: 'Running' }).waitFor({ timeout: 45_000 });
    const afterPid = gatewayPid(gatewayPort);
    assert.ok(afterPid && afterPid !== before, `a new gateway process (${before} → ${afterPid})`);
    await banner.waitFor({ timeout: 20_000 });
    await until('the restart to finish', () => gateway.locator('button', { hasText: 'Restart' }).isEnabled());
    assert.equal(await page.locator('.services-screen .error-banner').count(), 0);

    // Stopped, the agent is paused and the screen says so; started again, it is guarded again.
    await gateway.locator('button', { hasText: 'Stop' }).click();
    await gateway.locator('.service-row-status', { hasText: 'Stopped' }).waitFor();
    assert.equal(
      await page.locator('.services-screen .info-banner').innerText(),
      'Gateway is stopped. All sensitive tool calls are blocked until started.',
    );
    await until('the gateway process to end', () => gatewayPid(gatewayPort) === null);
    await gateway.locator('button', { hasText: 'Start' }).click();
    await gateway.locator('.service-row-status', { hasText: 'Running' }).waitFor({ timeout: 45_000 });
    await banner.waitFor({ timeout: 20_000 });
    await until('the start to finish', () => gateway.locator('button', { hasText: 'Restart' }).isEnabled());

    // The logs open and close from the header and show what the gateway and the CLI wrote.
    const headerButton = (name) => page.locator('.header-actions button', { hasText: name });
    await headerButton('gateway.log').click();
    await page.locator('.update-log-header', { hasText: 'gateway.log (last 200 lines)' }).waitFor();
    const body = page.locator('.update-log-body');
    await until('gateway log lines', async () => !['', '(empty)'].includes(await body.innerText()));
    const gatewayLog = await body.innerText();
    assert.doesNotMatch(gatewayLog, /Could not read log|does not exist yet/);
    assert.ok(gatewayLog.split('\n').length <= 200);
    await shot(page, 'services-log');
    await headerButton('gateway.log').click();
    assert.equal(await page.locator('.update-log-box').count(), 0);
    await headerButton('cli.log').click();
    await page.locator('.update-log-header', { hasText: 'dravimor-cli.log (last 200 lines)' }).waitFor();
    await until('CLI log lines', async () => /dravimor/.test(await body.innerText()));
    await page.locator('.update-log-box button', { hasText: 'Close' }).click();
    assert.equal(await page.locator('.update-log-box').count(), 0);
  });

  test('Services & Updates follows supervision and update events', LIMIT, async () => {
    const emit = (event, payload = null) => pageInvoke(page, 'e2e_emit', { event, payload });
    const rowButtons = page.locator('.service-row button');
    await emit('velmoran-state', { state: 'velmoran_unreachable_fail_closed' });
    await page.locator('.services-screen .error-banner', { hasText: "Quenmarle can't reach the policy service." }).waitFor();
    await emit('velmoran-state', { state: 'velmoran_healthy_enforcement_active' });
    await page.locator('.success-banner', { hasText: 'Enforcement active' }).waitFor();

    // While an update installs, the rows' buttons wait; the quick actions do not.
    await emit('dravimor-update-installing');
    await page.locator('.update-banner', { hasText: 'Installing Dravimor update...' }).waitFor();
    for (const button of await rowButtons.all()) assert.ok(await button.isDisabled(), await button.innerText());
    assert.ok(await page.locator('.quick-actions button', { hasText: 'Stop All' }).isEnabled());
    await shot(page, 'services-updating');
    await emit('dravimor-update-complete');
    await page.locator('.update-banner').waitFor({ state: 'detached' });
    for (const button of await rowButtons.all()) assert.ok(await button.isEnabled(), await button.innerText());
  });

  test('Legacy Recovery scans the earlier agent folders and imports only their safe files', LIMIT, async () => {
    const workspace = join(managedRoot, 'dravimor', 'workspace');
    // A file of the same name already in the workspace is kept aside, not lost.
    write(join(workspace, 'memory', '2026-03-01.md'), 'current memory\n');

    await navigate(page, 'identity');
    await page.locator('button', { hasText: 'Scan for Legacy Installs' }).click();
    const results = page.locator('.legacy-results');
    await results.waitFor();
    const importable = fixture.importable[fixture.main].length + fixture.importable[fixture.dev].length;
    // Everything else in the folders is left behind, whatever setup may have added there.
    const skipped = countFiles(fixture.main) + countFiles(fixture.dev) - importable;
    assert.equal(
      await results.locator('.success-banner').innerText(),
      `Found ${importable} importable files, skipped ${skipped} unsafe runtime files.`,
    );
    const roots = results.locator('.legacy-root');
    assert.equal(await roots.count(), 2);
    assert.ok(await roots.nth(0).locator('input[type="radio"]').isChecked(), 'the first root is chosen');
    const importButton = results.locator('button', { hasText: /^Import \d+ Files$/ });
    assert.equal(await importButton.innerText(), 'Import 4 Files');
    await roots.nth(1).click();
    assert.equal(await importButton.innerText(), 'Import 1 Files');
    assert.ok(await roots.nth(1).locator('input[type="radio"]').isChecked());
    await roots.nth(0).click();
    await roots.nth(0).locator('summary').click();
    const files = await roots.nth(0).locator('.legacy-file-path').allInnerTexts();
    assert.deepEqual([...files].sort(), [...fixture.importable[fixture.main]].sort());
    await shot(page, 'legacy-scan');

    await importButton.click();
    const outcome = page.locator('.legacy-outcome');
    await outcome.waitFor();
    assert.equal(await outcome.locator('.backup-title').innerText(), 'Legacy Recovery Complete');
    assert.equal(
      await outcome.locator('.success-banner').innerText(),
      'Successfully imported 4 files into Velmoran. Restart Velmoran to use your restored identity.',
    );
    for (const rel of fixture.importable[fixture.main]) {
      const from = existsSync(join(fixture.main, 'workspace', rel)) ? join(fixture.main, 'workspace', rel) : join(fixture.main, rel);
      assert.equal(readFileSync(join(workspace, rel), 'utf8'), readFileSync(from, 'utf8'), rel);
    }
    assert.equal(readFileSync(join(workspace, 'memory', '2026-03-01.md.legacy-bak'), 'utf8'), 'current memory\n');
    for (const left of ['notes.txt', 'state', 'devices', 'logs']) assert.ok(!existsSync(join(workspace, left)), left);
    await shot(page, 'legacy-imported');
    await outcome.locator('button', { hasText: 'Done' }).click();
    await page.locator('button', { hasText: 'Scan for Legacy Installs' }).waitFor();
  });

  test('Legal removes only what the app owns, with the page data, after asking', LIMIT, async () => {
    await navigate(page, 'legal');
    await page.locator('.screen-title', { hasText: 'Legal' }).waitFor();
    assert.match(await page.locator('.legal-text').innerText(), /^END USER LICENSE AGREEMENT — Quenmarle v1\.0/);
    await shot(page, 'legal');
    await page.locator('.legal-tabs button', { hasText: 'Third-Party Notices' }).click();
    assert.match(await page.locator('.legal-text').innerText(), /^THIRD-PARTY SOFTWARE NOTICES/);
    await page.locator('.legal-tabs button', { hasText: 'Dravimor Disclaimer' }).click();
    await page.locator('text=Dravimor disclaimer text — sourced from Dravimor version 2026.3.1').waitFor();
    await shot(page, 'legal-disclaimer');
    await page.locator('.legal-tabs button', { hasText: 'Data Removal' }).click();

    // What the page keeps in its origin's storage: the device key, the transcript, reminders.
    await page.evaluate(() => {
      localStorage.setItem('dravimor-velmoran-device-identity', '{"privateKey":"k"}');
      localStorage.setItem('quenmarle-chat-messages', '[{"text":"hi"}]');
      localStorage.setItem('quenmarle-reminders', '[]');
    });
    const removeButton = page.locator('.removal-card button.btn-danger');
    let question = null;
    page.once('dialog', (dialog) => {
      question = dialog.message();
      dialog.dismiss();
    });
    const before = calls.length;
    await removeButton.click();
    await page.waitForTimeout(300);
    assert.match(question ?? '', /^This will stop all services, .* This cannot be undone\.\n\nAre you sure\?$/s);
    assert.ok(!calls.slice(before).includes('cleanup_velmoran_data'), 'declining calls nothing');
    assert.ok(existsSync(dataDir));
    await shot(page, 'legal-removal');

    page.once('dialog', (dialog) => dialog.accept());
    await removeButton.click();
    const message = page.locator('.removal-card .info-banner');
    await message.waitFor({ timeout: 45_000 });
    // It says exactly what went, and nothing stayed.
    assert.equal(
      await message.innerText(),
      `Removed: ${join(managedRoot, 'dravimor', 'cli')}, ${managedRoot}, ${dataDir}. You can close the application.`,
    );
    assert.ok(!existsSync(dataDir), 'the app data folder is gone');
    assert.ok(!existsSync(join(managedRoot, 'dravimor')), 'the managed installation is gone');
    // The earlier agent folders are the user's, not ours.
    assert.ok(existsSync(join(fixture.main, 'workspace', 'SOUL.md')));
    assert.ok(existsSync(join(fixture.dev, 'docs', 'readme.md')));
    assert.equal(await page.evaluate(() => localStorage.length), 0);
    assert.equal(gatewayPid(gatewayPort), null, 'the gateway was stopped');
    await shot(page, 'legal-removed');
  });
});

// A setup that stopped half-way still made folders; removing them must remove them and say
// what went, never "all removed" for nothing.
describe('removal after a failed setup', { skip: skip ?? false }, () => {
  let app;
  let browser;
  let page;
  let agentSource;

  before(async () => {
    agentSource = mkdtempSync(join(tmpdir(), 'qm-e2e-empty-source-'));
    app = await startApp({
      firstRun: true,
      env: { QUENMARLE_AGENT_SOURCE: agentSource },
    });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(app.loginUrl);
  }, { timeout: 90_000 });

  after(async () => {
    if (page) await pageInvoke(page, 'stop_service').catch(() => {});
    await browser?.close();
    await app?.stop();
    if (agentSource) rmSync(agentSource, { recursive: true, force: true });
  });

  test('the folders a failed setup made are removed, and the reply names them', SETUP_LIMIT, async () => {
    await page.locator('.wizard-accept-row input[type="checkbox"]').check();
    await page.locator('.wizard-actions button').click();
    await page.locator('.wizard-actions button', { hasText: 'Start Setup' }).click();
    const detected = page.locator('button', { hasText: 'Continue Install (Recommended)' });
    const failure = page.locator('.wizard-error');
    await Promise.race([detected.waitFor({ timeout: 60_000 }), failure.waitFor({ timeout: 60_000 })]);
    if (await detected.count()) await detected.click();
    await failure.waitFor({ timeout: 60_000 });
    const appData = join(app.folders.data, 'dravimor-velmoran');
    const managed = join(app.folders.data, 'DravimorVelmoran');
    assert.ok(existsSync(managed), 'setup made the managed folder before it failed');
    assert.ok(!existsSync(join(appData, 'setup_complete')));

    const removal = await pageInvoke(page, 'cleanup_velmoran_data', { removeDravimor: true, removeData: true });
    assert.equal(removal.error, undefined, removal.error);
    assert.deepEqual(removal.value.left, []);
    assert.ok(removal.value.removed.includes(managed), JSON.stringify(removal.value));
    assert.ok(removal.value.removed.includes(appData), JSON.stringify(removal.value));
    assert.ok(!existsSync(managed));
    assert.ok(!existsSync(appData));
  });
});
