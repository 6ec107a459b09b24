// The road of a guarded action through the approval overlay, end to end: the stand-in agent
// (with the real plugin) runs a tool that a rule makes a prompt, the real service holds it,
// the overlay page shows it and the user's answer reaches the agent. Also the pending
// approvals view in the main window, which keeps the prompts that expired unanswered.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { STANDIN_DIR, agentHome, installStandIn, writeAgentConfig, writeServiceConfig } from '../lib/agent.mjs';
import { appSkipReason, startApp } from '../lib/app.mjs';
import { browserSkipReason, launchBrowser } from '../lib/browser.mjs';
import { freePort, keepShot as shot, pageInvoke } from '../lib/page.mjs';

const skip = appSkipReason() ?? browserSkipReason();
if (skip) console.log(`skipping the approval tests: ${skip}`);
const LIMIT = { timeout: 60_000 };
// Long enough to answer in, short enough to watch one expire.
const PROMPT_TIMEOUT_SECS = 20;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits (5 s unless told) until `probe` holds.
async function until(probe, what, ms = 5000) {
  for (let i = 0; i < ms / 50; i += 1) {
    if (await probe()) return;
    await sleep(50);
  }
  assert.fail(`timed out waiting: ${what}`);
}

describe('approval overlay with the real service, the stand-in agent and the real plugin', { skip: skip ?? false }, () => {
  let root;
  let app;
  let browser;
  let main;
  let overlay;
  let agent;
  let servicePort;
  let outside;
  let adminToken;
  let gatewayPort;
  const overlayCalls = []; // every native call the overlay page made
  const closeRequests = () => overlayCalls.filter((c) => c.cmd === 'close_prompt_overlay').length;

  const api = async (method, path, body) => {
    const res = await fetch(`http://127.0.0.1:${servicePort}${path}`, {
      method,
      headers: { Authorization: `Bearer ${adminToken}`, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: res.status, body: await res.json() };
  };

  // A new connection of the agent to the gateway; rejects when no gateway listens.
  const connectAgent = async () => {
    const { GatewayClient } = await import(join(STANDIN_DIR, 'testing', 'client.js'));
    const token = (await pageInvoke(main, 'get_gateway_token')).value;
    const client = new GatewayClient(`ws://127.0.0.1:${gatewayPort}/ws`);
    await client.open();
    const connected = await client.connect({ token });
    assert.equal(connected.ok, true, JSON.stringify(connected.error));
    return client;
  };

  // The agent runs `touch <marker>` outside its workspace; the promise ends with the run.
  const runTouch = (marker, session = 'agent:main:main') =>
    agent.runTool('exec', { command: `touch ${marker}`, cwd: outside }, session);

  const pendingFor = async (marker) => {
    for (;;) {
      const { body } = await api('GET', '/api/prompts/pending');
      const hit = body.prompts.find((p) => p.request?.params?.command === `touch ${marker}`);
      if (hit) return hit;
      await sleep(100);
    }
  };

  const auditDecision = async (marker) => {
    const { body } = await api('GET', '/api/audit?limit=200');
    // The entry keeps the tool's params.
    return body.entries.find((e) => e.request_json?.command === `touch ${marker}`)?.decision;
  };

  // The overlay shows the prompt whose command names `marker`.
  const overlayShows = (marker) =>
    overlay.locator('.approval-frame .prompt-command-block', { hasText: `touch ${marker}` }).waitFor({ timeout: 10_000 });

  before(async () => {
    root = mkdtempSync(join(tmpdir(), 'qm-e2e-approvals-'));
    const data = join(root, 'data');
    outside = join(root, 'outside');
    mkdirSync(outside, { recursive: true });
    servicePort = await freePort();
    writeServiceConfig(data, { port: servicePort, promptTimeoutSecs: PROMPT_TIMEOUT_SECS });
    installStandIn(data);
    writeAgentConfig(data, 'approvals-gateway-token');
    gatewayPort = await freePort();
    app = await startApp({
      env: { XDG_DATA_HOME: data, VELMORAN_PORT: String(servicePort), QUENMARLE_GATEWAY_PORT: String(gatewayPort) },
    });
    browser = await launchBrowser();
    main = await browser.context.newPage();
    await main.setViewportSize({ width: 1080, height: 700 });
    await main.goto(app.loginUrl);
    assert.equal((await pageInvoke(main, 'launch_service')).error, undefined);
    await main.locator('.service-indicator.up').waitFor({ timeout: 30_000 });
    adminToken = JSON.parse(readFileSync(join(data, 'dravimor-velmoran', 'config.json'), 'utf8')).token;
    // The sandbox lets the agent write only in folders its rules name: this one asks first.
    const folderRule = await api('POST', '/api/rules', {
      effect: 'prompt',
      action_type: 'exec',
      target_spec: { path_glob: `${outside}/**` },
      precedence: 100,
      notes: 'ask before commands in the test folder',
    });
    assert.equal(folderRule.status, 201, JSON.stringify(folderRule.body));
    const started = await pageInvoke(main, 'start_gateway');
    assert.equal(started.error, undefined, `start_gateway: ${started.error}`);

    agent = await connectAgent();

    // Commands outside the workspace ask the user.
    const rule = await api('POST', '/api/rules', {
      effect: 'prompt',
      action_type: 'exec',
      precedence: 100,
      notes: 'ask before commands',
    });
    assert.equal(rule.status, 201, JSON.stringify(rule.body));

    overlay = await browser.context.newPage();
    overlay.on('request', (req) => {
      if (new URL(req.url()).pathname === '/__bridge/invoke') overlayCalls.push(JSON.parse(req.postData()));
    });
    await overlay.setViewportSize({ width: 420, height: 360 });
    await overlay.goto(`${app.origin}/prompt-overlay.html`);
    assert.ok(existsSync(join(data, 'dravimor-velmoran', 'agent-plugins', 'dravimor-velmoran', 'dist', 'index.js')));
  }, { timeout: 180_000 });

  after(async () => {
    agent?.close();
    await pageInvoke(main, 'stop_gateway').catch(() => {});
    await browser?.close();
    await app?.stop();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  test('"Allow" lets the tool run and relabels its audit entry; "Deny" stops it', LIMIT, async () => {
    for (const [choice, marker, ran, label] of [
      ['allow', 'allowed-marker', true, 'prompt_allow'],
      ['deny', 'denied-marker', false, 'prompt_deny'],
    ]) {
      const run = runTouch(marker);
      const prompt = await pendingFor(marker);
      // The main window's poll saw the count grow and had the overlay window made.
      await until(() => app.window('prompt-overlay')?.url?.endsWith('/prompt-overlay.html'), 'overlay window', 15_000);
      await overlayShows(marker);
      const frame = overlay.locator('.approval-frame');
      assert.equal(await frame.getAttribute('data-prompt-id'), prompt.id);
      const chip = frame.locator('.risk-chip');
      assert.equal(await chip.textContent(), 'High Risk');
      assert.equal(await chip.evaluate((el) => getComputedStyle(el).backgroundColor), 'rgb(229, 57, 53)');
      assert.equal(await frame.locator('.prompt-summary-text').textContent(), 'main wants to run a shell command');
      assert.equal(await frame.locator('.approval-title').textContent(), 'Approval Required');
      const info = await frame.locator('.prompt-info-item').allTextContents();
      assert.equal(info[0], 'Toolexec');
      assert.equal(info[1], 'Agentmain');
      assert.match(info[2], /^Expiresin \d+s$/);
      assert.ok(!existsSync(join(outside, marker)), 'nothing runs before the answer');
      if (choice === 'allow') await shot(overlay, 'approval-overlay');

      await frame.locator(`button[data-choice="${choice}"]`).click();
      const result = await run;
      assert.equal(existsSync(join(outside, marker)), ran, result.text);
      assert.match(result.text, ran ? /ran/ : /blocked/);
      assert.equal(await auditDecision(marker), label);
    }
    // Deciding the last prompt leaves nothing drawn.
    await overlay.locator('.approval-frame').waitFor({ state: 'detached' });
  });

  test('two prompts at once are answered one at a time, each answer reaching its own prompt', LIMIT, async () => {
    const runA = runTouch('two-a', 'agent:main:a');
    const runB = runTouch('two-b', 'agent:main:b');
    const [a, b] = [await pendingFor('two-a'), await pendingFor('two-b')];
    const frame = overlay.locator('.approval-frame');
    await overlay.locator('.approval-counter', { hasText: '/ 2' }).waitFor({ timeout: 10_000 });
    assert.equal(await overlay.locator('.approval-counter').textContent(), '1 / 2');
    // Oldest first: step to the second one and allow that one only.
    const [first, second] = a.created_at <= b.created_at ? [a, b] : [b, a];
    assert.equal(await frame.getAttribute('data-prompt-id'), first.id);
    await overlay.locator('.approval-nav button', { hasText: '→' }).click();
    assert.equal(await frame.getAttribute('data-prompt-id'), second.id);
    assert.equal(await overlay.locator('.approval-counter').textContent(), '2 / 2');
    await shot(overlay, 'approval-overlay-two-prompts');
    await frame.locator('button[data-choice="allow"]').click();

    // The other one is now shown alone, and denied.
    await overlay.locator('.approval-counter').waitFor({ state: 'detached' });
    assert.equal(await frame.getAttribute('data-prompt-id'), first.id);
    await frame.locator('button[data-choice="deny"]').click();
    await Promise.all([runA, runB]);
    const ranIds = [first, second].filter((p) => existsSync(join(outside, p.request.params.command.slice(6))));
    assert.deepEqual(
      ranIds.map((p) => p.id),
      [second.id],
    );
  });

  test('"Always Deny" asks first, denies, and stores an enabled deny rule for the type and tool', LIMIT, async () => {
    const run = runTouch('never-marker');
    const prompt = await pendingFor('never-marker');
    await overlayShows('never-marker');
    const frame = overlay.locator('.approval-frame');
    // "Handle Later" only asks for the window to go; the prompt stays pending.
    const closes = closeRequests();
    await overlay.locator('.approval-footer button', { hasText: 'Handle Later' }).click();
    await until(() => closeRequests() === closes + 1, 'close request');
    assert.ok((await api('GET', '/api/prompts/pending')).body.prompts.some((p) => p.id === prompt.id));

    await frame.locator('button[data-choice="always_deny"]').click();
    const bar = frame.locator('.approval-confirm');
    assert.equal(
      await bar.locator('p').textContent(),
      'Deny every shell command through the "exec" tool, anywhere — not only this one? This adds a deny rule that stays until you delete it in Tools & Permissions.',
    );
    await bar.locator('button', { hasText: 'Cancel' }).click();
    assert.equal(await frame.locator('.prompt-btn-grid button').count(), 4);
    assert.ok((await api('GET', '/api/prompts/pending')).body.prompts.some((p) => p.id === prompt.id), 'Cancel sent nothing');

    await frame.locator('button[data-choice="always_deny"]').click();
    await shot(overlay, 'approval-overlay-always-deny');
    await bar.locator('button', { hasText: 'Confirm' }).click();
    const result = await run;
    assert.match(result.text, /blocked/);
    assert.equal(await auditDecision('never-marker'), 'prompt_deny');

    let rule;
    for (let i = 0; i < 50 && !rule; i += 1) {
      rule = (await api('GET', '/api/rules')).body.rules.find((r) => r.effect === 'deny' && r.target_spec?.tool_name === 'exec');
      if (!rule) await sleep(100);
    }
    assert.ok(rule, 'a deny rule was stored');
    assert.equal(rule.action_type, 'exec');
    assert.equal(rule.enabled, true);
    assert.equal(rule.subject, '*');

    // The promise holds: the next command is refused without asking.
    const again = await runTouch('after-always-deny');
    assert.match(again.text, /Denied by Velmoran policy/);
    assert.ok(!existsSync(join(outside, 'after-always-deny')));
    assert.equal((await api('DELETE', `/api/rules/${rule.id}`)).status, 200);
  });

  test('a prompt left unanswered moves to the expired list of the pending view; answered ones do not', LIMIT, async () => {
    const run = runTouch('late-marker');
    const prompt = await pendingFor('late-marker');
    await overlayShows('late-marker');
    const closes = closeRequests();
    // Nobody answers: the agent is refused at the service's own time-out, the prompt leaves
    // the list, and the main window's poll notices and opens the view.
    const result = await run;
    assert.match(result.text, /timed out/);
    const row = main.locator(`.expired-prompt-row[data-prompt-id="${prompt.id}"]`);
    await row.waitFor({ timeout: 15_000 });
    assert.equal(await row.locator('.expired-prompt-line').textContent(), 'main wanted to run a shell command');
    assert.match(await row.locator('.expired-prompt-when').textContent(), /^Auto-denied · (just now|1 minute ago)$/);
    const stored = await main.evaluate(() => JSON.parse(localStorage.getItem('velmoran-expired-prompts') ?? '[]'));
    assert.deepEqual(
      stored.map((p) => p.id),
      [prompt.id],
      'prompts answered in the overlay are not counted as expired',
    );
    await shot(main, 'pending-approvals-expired');
    // The overlay asked to be closed once the list was empty, and draws nothing.
    await overlay.locator('.approval-frame').waitFor({ state: 'detached' });
    await until(() => closeRequests() > closes, 'the overlay asks to close itself');
  });

  test('a deny rule that cannot be saved is shown after the deny went through, and keeps the window up', LIMIT, async () => {
    // Only the rule's creation fails, as a service error would come back through the proxy.
    await overlay.route('**/__bridge/invoke', async (route) => {
      const call = JSON.parse(route.request().postData());
      if (call.cmd === 'velmoran_api_proxy' && call.args.method === 'POST' && call.args.path === '/api/rules') {
        await route.fulfill({ json: { ok: false, error: 'HTTP 500: {"error":"create rule: disk I/O error"}' } });
      } else {
        await route.continue();
      }
    });
    try {
      const run = runTouch('rule-fails-marker');
      await pendingFor('rule-fails-marker');
      await overlayShows('rule-fails-marker');
      const closes = closeRequests();
      await overlay.locator('button[data-choice="always_deny"]').click();
      await overlay.locator('.approval-confirm button', { hasText: 'Confirm' }).click();
      assert.match((await run).text, /blocked/);
      const error = overlay.locator('.approval-error');
      await error.waitFor();
      assert.equal(
        await error.textContent(),
        'Denied, but the deny rule could not be saved: HTTP 500: {"error":"create rule: disk I/O error"}',
      );
      await shot(overlay, 'approval-overlay-rule-failed');
      // Later fetches find nothing pending, yet the window stays up until the user closes it.
      await new Promise((r) => setTimeout(r, 3500));
      assert.equal(closeRequests(), closes);
      assert.equal(await error.count(), 1);
      assert.equal((await api('GET', '/api/rules')).body.rules.filter((r) => r.effect === 'deny' && r.target_spec?.tool_name === 'exec').length, 0);
      await overlay.locator('.overlay-close').click();
      await until(() => closeRequests() === closes + 1, 'close request');
    } finally {
      await overlay.unroute('**/__bridge/invoke');
    }
  });

  test('the pending view answers a prompt itself: "Always Allow" after its confirmation', LIMIT, async () => {
    const run = runTouch('view-marker');
    const prompt = await pendingFor('view-marker');
    const view = main.locator('.pending-approvals');
    await view.locator(`.pending-prompt[data-prompt-id="${prompt.id}"]`).waitFor({ timeout: 10_000 });
    assert.equal(await view.locator('.risk-chip').textContent(), 'High Risk');
    assert.equal(await view.locator('.prompt-command-block').textContent(), 'touch view-marker');
    // The folder it runs in is why it asked.
    assert.equal(await view.locator('[data-testid="prompt-folder"]').textContent(), `Runs in ${outside}`);
    await shot(main, 'pending-approvals');
    await view.locator('button[data-choice="always_allow"]').click();
    const confirm = main.locator('.modal', { hasText: 'Confirm Always Allow' });
    // The grant the service stores matches by action type and tool: the text says so.
    assert.equal(
      await confirm.locator('[data-testid="always-text"]').textContent(),
      'Allow every shell command through the "exec" tool, anywhere — not only this one? This grant never expires; revoke it under Active Grants in Tools & Permissions.',
    );
    await shot(main, 'pending-approvals-confirm');
    await confirm.locator('button', { hasText: 'Confirm' }).click();
    const result = await run;
    assert.match(result.text, /ran/);
    assert.ok(existsSync(join(outside, 'view-marker')));
    const grants = (await api('GET', '/api/grants')).body.grants;
    assert.ok(
      grants.some((g) => g.decision === 'allow' && g.rule_like_spec.action_type === 'exec' && g.rule_like_spec.tool_name === 'exec'),
      JSON.stringify(grants),
    );
    // Still open for the expired entry; its "✕" empties the list and the view closes.
    await view.locator('.pending-prompt').waitFor({ state: 'detached' });
    await view.locator('.expired-prompt-row button[title="Dismiss"]').click();
    await view.waitFor({ state: 'detached', timeout: 10_000 });
    assert.equal(await main.evaluate(() => localStorage.getItem('velmoran-expired-prompts')), '[]');
    // The grant list says the same in words, and Revoke names the grant.
    const grant = grants.find((g) => g.rule_like_spec.tool_name === 'exec');
    await main.setViewportSize({ width: 1280, height: 800 });
    await main.locator('.nav-item[data-screen="permissions"]').click();
    const row = main.locator(`.grants-table tr[data-grant="${grant.id}"]`);
    await row.waitFor();
    assert.deepEqual((await row.locator('td').allTextContents()).slice(0, 4), [
      'allow',
      'every shell command through the "exec" tool, anywhere',
      'Permanent, until revoked',
      'Unlimited',
    ]);
    await shot(main, 'permissions-grant-in-words');
    const asked = new Promise((resolve) =>
      main.once('dialog', (d) => {
        resolve(d.message());
        d.accept();
      }),
    );
    await row.locator('button', { hasText: 'Revoke' }).click();
    assert.equal(await asked, 'Revoke the grant that allows every shell command through the "exec" tool, anywhere?');
    await row.waitFor({ state: 'detached' });
    assert.deepEqual((await api('GET', '/api/grants')).body.grants.filter((g) => g.id === grant.id), []);
    await main.locator('.nav-item[data-screen="chat"]').click();
    await main.setViewportSize({ width: 1080, height: 700 });
  });
  // The main window at the size a user first meets it.
  const atUserSize = () => main.setViewportSize({ width: 1280, height: 800 });
  const writeBy = (path) => agent.runTool('fs_write', { path, content: 'x' });
  const applyPreset = async (id) => {
    await main.locator('.nav-item[data-screen="presets"]').click();
    await main.locator(`.preset-card[data-preset="${id}"] button`).click();
    await main.locator(`.active-preset[data-active-preset="${id}"]`).waitFor({ timeout: 10_000 });
  };

  test('a folder deny that a higher rule overrides says which, and "Place above" makes it decide', LIMIT, async () => {
    await atUserSize();
    await applyPreset('full_autonomy');
    const docs = join(outside, 'docs');
    await main.locator('.nav-item[data-screen="folders"]').click();
    await main.locator('button', { hasText: '+ Add Folder Rule' }).click();
    await main.locator('#folder-path').fill(docs);
    await main.locator('#folder-action').selectOption('fs_write');
    await main.locator('#folder-permission').selectOption('deny');
    await main.locator('button', { hasText: 'Save Rule' }).click();
    const row = main.locator('.folder-table tr[data-rule]', { hasText: `${docs}/**` });
    await row.waitFor();
    const id = await row.getAttribute('data-rule');
    const warning = main.locator(`tr[data-overridden="${id}"]`);
    await warning.waitFor({ timeout: 10_000 });
    assert.match(await warning.textContent(), /preset-full-write \(allow write everywhere, priority 500\)/);
    await shot(main, 'folder-access-overridden');
    // What the warning says is so: the deny decides nothing yet.
    let result = await writeBy(join(docs, 'before.txt'));
    assert.ok(existsSync(join(docs, 'before.txt')), result.text);

    await warning.locator('button', { hasText: 'Place above (priority 501)' }).click();
    await warning.waitFor({ state: 'detached', timeout: 10_000 });
    assert.equal((await api('GET', '/api/rules')).body.rules.find((r) => r.id === id).precedence, 501);
    result = await writeBy(join(docs, 'after.txt'));
    assert.ok(!existsSync(join(docs, 'after.txt')), result.text);
    assert.match(result.text, /blocked/);
  });

  test('Full Autonomy then Safe: the switch removes the other preset\'s rules, and a write outside the workspace is denied', LIMIT, async () => {
    await atUserSize();
    await applyPreset('full_autonomy');
    let result = await writeBy(join(outside, 'full.txt'));
    assert.ok(existsSync(join(outside, 'full.txt')), result.text);
    await main.locator('.nav-item[data-screen="dashboard"]').click();
    await main.locator('.info-banner[data-banner="everywhere"]').waitFor({ timeout: 10_000 });
    await shot(main, 'dashboard-after-full-autonomy');

    await applyPreset('safe');
    assert.equal(await main.locator('.active-preset').textContent(), 'Active preset: Safe — everywhere');
    await shot(main, 'presets-safe-active');
    const left = (await api('GET', '/api/rules')).body.rules.map((r) => r.id).filter((i) => i.startsWith('preset-'));
    assert.deepEqual(left.filter((i) => !i.startsWith('preset-safe-')), []);
    result = await writeBy(join(outside, 'safe.txt'));
    assert.ok(!existsSync(join(outside, 'safe.txt')), result.text);
    assert.match(result.text, /blocked/);
    await main.locator('.nav-item[data-screen="dashboard"]').click();
    await main.locator('.info-banner[data-banner="readonly"]').waitFor({ timeout: 10_000 });

    // Effective Permissions shows the service's answers for a typed folder.
    await main.locator('.nav-item[data-screen="permissions"]').click();
    const card = main.locator('.effective-card');
    await card.locator('input').fill(outside);
    await card.locator('button', { hasText: 'Check' }).click();
    await card.locator('code', { hasText: outside }).waitFor();
    await card.locator('.effect-pill[data-action="fs_write"] .effect-decision', { hasText: 'deny' }).waitFor();
    assert.equal(await card.locator('.effect-pill[data-action="fs_read"] .effect-decision').textContent(), 'allow');
    await shot(main, 'permissions-effective');
  });

  test('in full agent mode the kill switch stops the gateway until it is turned off', { timeout: 180_000 }, async () => {
    await atUserSize();
    const entered = await pageInvoke(main, 'set_advanced_mode', { enabled: true });
    assert.equal(entered.error, undefined, entered.error);
    agent.close();
    agent = await connectAgent();
    // No plugin asks in full mode: the command runs.
    let result = await agent.runTool('exec', { command: `touch ${join(outside, 'full-mode-ran')}` });
    assert.ok(existsSync(join(outside, 'full-mode-ran')), result.text);

    await main.locator('.nav-item[data-screen="dashboard"]').click();
    const killCard = main.locator('[data-card="kill-switch"]');
    await killCard.locator('.card-value', { hasText: 'Inactive' }).waitFor({ timeout: 10_000 });
    // No rule applies in this mode, and the banner says so rather than naming the workspace.
    await main.locator('.info-banner[data-banner="full"]').waitFor({ timeout: 10_000 });
    await killCard.locator('button', { hasText: 'Enable Kill Switch' }).click();
    await killCard.locator('.card-value', { hasText: 'ACTIVE — your AI is stopped' }).waitFor({ timeout: 30_000 });
    await main.locator('[data-card="system-status"] .badge', { hasText: 'Stopped — kill switch on' }).waitFor();
    await shot(main, 'dashboard-kill-switch-full-mode');

    // The agent's connection is gone, no new one is taken, and every start of the gateway refuses.
    await agent.closed;
    await assert.rejects(connectAgent());
    const restarted = await pageInvoke(main, 'start_gateway');
    assert.match(restarted.error ?? '', /kill switch is on/);
    await assert.rejects(connectAgent());

    await killCard.locator('button', { hasText: 'Disable Kill Switch' }).click();
    await killCard.locator('.card-value', { hasText: 'Inactive' }).waitFor({ timeout: 60_000 });
    agent = await connectAgent();
    result = await agent.runTool('exec', { command: `touch ${join(outside, 'after-kill-ran')}` });
    assert.ok(existsSync(join(outside, 'after-kill-ran')), result.text);

    const left = await pageInvoke(main, 'set_advanced_mode', { enabled: false });
    assert.equal(left.error, undefined, left.error);
    agent.close();
    agent = await connectAgent();
  });
});
