// A new user's way from an empty home to a conversation with the agent, in real Chromium
// against the app's browser backend, the real service, the stand-in agent platform and
// loopback fakes of the model providers' list APIs: setup, the Chat screen's onboarding, a
// provider key on the Models screen, the model priority, the signed connect, a message
// round trip, the history after a reload, and a device the gateway refuses.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { agentHome, installStandIn, writeAgentConfig } from '../lib/agent.mjs';
import { appLog, appSkipReason, startApp } from '../lib/app.mjs';
import { browserSkipReason, launchBrowser } from '../lib/browser.mjs';
import { freePort, keepShot, pageInvoke, until } from '../lib/page.mjs';
import { connected, conversation, send, stored } from '../lib/chat.mjs';
import { GOOD_KEYS, startProviderFakes } from '../lib/providers.mjs';

const skip = appSkipReason() ?? browserSkipReason();
if (skip) console.log(`skipping the models and chat tests: ${skip}`);
const LIMIT = { timeout: 90_000 };

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const buildDir = process.env.QM_BUILD_DIR ?? join(repo, 'build');

function readJson(path) {
  return JSON.parse(readFileSync(path, 'utf8'));
}

async function navigate(page, id) {
  await page.locator(`.nav-item[data-screen="${id}"]`).click();
}

describe('from an empty home to a conversation with the agent', { skip: skip ?? false }, () => {
  let app;
  let browser;
  let page;
  let fakes;
  let agentSource;
  let home; // the agent platform's home
  const dialogs = [];

  before(async () => {
    fakes = await startProviderFakes();
    agentSource = mkdtempSync(join(tmpdir(), 'qm-e2e-agent-source-'));
    copyFileSync(join(buildDir, 'agent-packages', 'dravimor-2026.3.28.tgz'), join(agentSource, 'dravimor-2026.3.28.tgz'));
    app = await startApp({
      port: await freePort(),
      firstRun: true,
      startupTask: true,
      env: { ...fakes.env, QUENMARLE_AGENT_SOURCE: agentSource },
    });
    home = agentHome(app.folders.data);
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1180, height: 800 });
    // Restart questions are declined: the test restarts the gateway itself, as the Services
    // screen would.
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      d.dismiss().catch(() => {});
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
    await fakes?.close();
    if (agentSource) rmSync(agentSource, { recursive: true, force: true });
  });

  test('setup ends on the Chat screen, connected, asking for a model', { timeout: 300_000 }, async () => {
    await page.locator('.wizard-accept-row input[type="checkbox"]').check();
    await page.locator('.wizard-actions button', { hasText: 'I Accept — Continue' }).click();
    await page.locator('.wizard-actions button', { hasText: 'Start Setup' }).click();
    await page.locator('.wizard-title', { hasText: 'Setup Complete' }).waitFor({ timeout: 240_000 });
    await page.locator('button', { hasText: 'Open Quenmarle Dashboard' }).click();
    // The button keeps its word: the Dashboard, then Chat from the sidebar.
    await page.locator('.nav-item.active[data-screen="dashboard"]').waitFor();
    await page.locator('.nav-item[data-screen="chat"]').click();

    // Chat's signed connect goes through without any repair.
    await page.locator('.tamsk-chat-container').waitFor();
    await connected(page);
    await page.locator('.tamsk-chat-onboarding', { hasText: "You're one step away" }).waitFor();
    // Connected to the gateway is not ready to answer: the pill says what is missing.
    await page.locator('.tamsk-chat-status-pill.no-model', { hasText: 'Connected — no model yet: connect one in Models' }).waitFor();
    const gatewayLog = readFileSync(join(app.folders.data, 'DravimorVelmoran', 'logs', 'gateway.log'), 'utf8');
    assert.match(gatewayLog, /client connected \(webchat-ui, device signed\)/);
    assert.doesNotMatch(gatewayLog, /webchat-ui, device none/);
    await keepShot(page, 'chat-onboarding');
  });

  test('a provider key on the Models screen and the model priority', LIMIT, async () => {
    await page.locator('.tamsk-chat-onboarding-cta', { hasText: 'Connect your model' }).click();
    await page.locator('.screen-title', { hasText: 'Model Providers' }).waitFor();
    const anthropic = page.locator('.provider-card[data-provider="anthropic"]');
    await anthropic.locator('.badge', { hasText: 'Not Configured' }).waitFor();
    await page.locator('.connected-models', { hasText: 'No providers connected yet.' }).waitFor();
    await keepShot(page, 'models-empty');

    await anthropic.locator('button', { hasText: 'Enter API Key' }).click();
    const dialog = page.locator('.modal', { hasText: 'Enter API Key -- Anthropic (Claude)' });
    await dialog.locator('input[type="password"]').fill(GOOD_KEYS.anthropic);
    await dialog.locator('button', { hasText: 'Save Key' }).click();
    await anthropic.locator('.badge', { hasText: /^Connected/ }).waitFor();
    await anthropic.locator('.provider-source', { hasText: '(Vault + Profile)' }).waitFor();
    // The first provider became primary without a question; the restart was declined, which
    // is a reminder, not an error.
    await page.locator('.info-banner', { hasText: 'Please restart Quenmarle manually for the new API key to take effect.' }).waitFor();
    assert.equal(await page.locator('.error-banner').count(), 0);
    assert.ok(dialogs.some((m) => m.startsWith('Anthropic (Claude) added successfully.')), dialogs.join('\n'));
    assert.equal(await page.locator('#priority-primary').inputValue(), 'anthropic');

    // The list of models comes from the provider's (fake) API for the saved key.
    await navigate(page, 'dashboard');
    await navigate(page, 'models');
    const select = anthropic.locator('.provider-model-select');
    await until('the fetched models', async () => (await select.locator('option').allInnerTexts()).includes('Claude E2E Preview'));
    assert.ok(fakes.requests.some((r) => r.path === '/v1/models' && r.headers['x-api-key'] === GOOD_KEYS.anthropic));

    await select.selectOption('anthropic/claude-sonnet-4-6');
    await page.locator('button', { hasText: 'Save Priority' }).click();
    await page.locator('.info-banner', { hasText: 'Please restart Quenmarle manually for the new priority to take effect.' }).waitFor();
    const config = readJson(join(home, 'config.json'));
    assert.deepEqual(config.agents.defaults.model, { fallbacks: [], primary: 'anthropic/claude-sonnet-4-6' });
    assert.equal(config.env?.ANTHROPIC_API_KEY, undefined, 'the key stays out of the config file');
    await page.locator('.connected-model-row', { hasText: 'Anthropic (Claude)' }).locator('.badge', { hasText: 'Primary' }).waitFor();
    await keepShot(page, 'models-connected');
  });

  test('an OAuth sign-in opens the page the CLI printed in a new tab, once', LIMIT, async () => {
    // The login's CLI runs in its sandbox without a display: the app opens its sign-in page.
    // The provider's page is an outside service, so the browser gets a stand-in for it.
    await browser.context.route('https://auth.openai-codex.example/**', (route) =>
      route.fulfill({ contentType: 'text/html', body: '<h1>Provider sign-in</h1>' }),
    );
    const opened = [];
    const onPage = (p) => opened.push(p);
    browser.context.on('page', onPage);
    try {
      await navigate(page, 'models');
      const openai = page.locator('.provider-card[data-provider="openai-codex"]');
      await openai.locator('button', { hasText: 'Sign In with OAuth' }).click();
      await openai.locator('.badge', { hasText: /^Connected/ }).waitFor();
      await until('the sign-in page', async () => opened.length > 0);
      const signIn = opened[0];
      await signIn.waitForLoadState();
      assert.match(signIn.url(), /^https:\/\/auth\.openai-codex\.example\/oauth\/authorize\?client_id=dravimor-cli&state=[0-9a-f]{32}$/);
      assert.equal(await signIn.locator('h1').innerText(), 'Provider sign-in');
      await page.bringToFront();
      await keepShot(page, 'models-oauth-signed-in');
      assert.equal(opened.length, 1, opened.map((p) => p.url()).join('\n'));
      // The address may carry a state: the app's log names its host only.
      const state = new URL(signIn.url()).searchParams.get('state');
      const log = appLog(app.folders.data);
      assert.match(log, /opening the sign-in page at https:\/\/auth\.openai-codex\.example in the browser/);
      assert.ok(!log.includes(state), 'the state is not logged');
      await signIn.close();
    } finally {
      browser.context.off('page', onPage);
      await browser.context.unroute('https://auth.openai-codex.example/**');
    }
  });

  test('a message round-trips with the agent and the history comes back after a reload', LIMIT, async () => {
    const restarted = await pageInvoke(page, 'restart_gateway');
    assert.equal(restarted.error, undefined, restarted.error);
    await navigate(page, 'chat');
    await page.locator('.tamsk-chat-status-pill.online:not(.no-model)', { hasText: 'Connected — Anthropic (Claude)' }).waitFor({ timeout: 60_000 });
    await page.locator('.tamsk-chat-input').fill('hello from e2e');
    await page.keyboard.press('Enter');
    const reply = page.locator('.tamsk-chat-message-assistant', { hasText: 'Stand-in agent (anthropic/claude-sonnet-4-6) received: hello from e2e' });
    await reply.waitFor({ timeout: 30_000 });
    await page.locator('.tamsk-chat-typing-indicator').waitFor({ state: 'detached' });
    await keepShot(page, 'chat-conversation');

    // The page's own copy and the gateway's history meet after a reload: each message once.
    await page.reload();
    await connected(page);
    await until('the history read', async () => (await stored(page)).some((m) => m.gid));
    assert.deepEqual(await conversation(page), [
      ['user', 'hello from e2e'],
      ['assistant', 'Stand-in agent (anthropic/claude-sonnet-4-6) received: hello from e2e'],
    ]);
    // Without the page's copy, the same conversation comes from the history alone.
    await page.evaluate(() => localStorage.removeItem('quenmarle-chat-messages'));
    await page.reload();
    await page.locator('.tamsk-chat-message-user', { hasText: 'hello from e2e' }).waitFor({ timeout: 60_000 });
    await reply.waitFor();
    assert.equal(await page.locator('.tamsk-chat-message').count(), 2);
  });

  test('a failed run shows its error, never an earlier reply as its answer', LIMIT, async () => {
    // A primary whose provider has no key: the agent ends the run with an error.
    const path = join(home, 'config.json');
    const config = readJson(path);
    const primary = config.agents.defaults.model.primary;
    const usePrimary = async (model) => {
      config.agents.defaults.model.primary = model;
      writeFileSync(path, JSON.stringify(config, null, 2));
      const restarted = await pageInvoke(page, 'restart_gateway');
      assert.equal(restarted.error, undefined, restarted.error);
      await connected(page);
    };
    await usePrimary('google/gemini-2.5-flash');
    try {
      // The chosen provider has no key: the gateway is connected, the model is not.
      const pill = page.locator('.tamsk-chat-status-pill');
      await page.locator('.tamsk-chat-status-pill.no-model', { hasText: 'no key for Google (Gemini): add one in Models' }).waitFor();
      assert.doesNotMatch(await pill.innerText(), /Connected — Google/);
      // Models shows that stored choice as it is, never as "— None —".
      await navigate(page, 'models');
      await until('the stored primary', async () => (await page.locator('#priority-primary').inputValue()) === 'google');
      assert.equal(await page.locator('#priority-primary option:checked').innerText(), 'Google (Gemini) (not connected)');
      await navigate(page, 'chat');
      await send(page, 'second probe');
      await page.locator('.tamsk-chat-message-assistant', { hasText: 'No API key found for provider "google"' }).waitFor();
      await page.locator('.tamsk-chat-typing-indicator').waitFor({ state: 'detached' });
      await keepShot(page, 'chat-failed-run');
      // Whatever the run's end made of the history is kept: a reload shows it all.
      await page.reload();
      await connected(page);
      await until('the history read', async () => {
        const kept = await stored(page);
        return kept.find((m) => m.content === 'second probe')?.gid;
      });
      const shown = await conversation(page);
      const asked = shown.findIndex(([role, text]) => role === 'user' && text === 'second probe');
      assert.ok(asked > 0, JSON.stringify(shown));
      const answers = shown.slice(asked + 1);
      assert.equal(answers.length, 1, JSON.stringify(answers));
      assert.match(answers[0][1], /No API key found for provider "google"/);
      assert.equal(shown.filter(([, text]) => text.endsWith('received: hello from e2e')).length, 1, JSON.stringify(shown));
    } finally {
      await usePrimary(primary);
    }
  });

  test('a gateway restart during a reply ends that run with a line and a new message goes through', { timeout: 120_000 }, async () => {
    await send(page, '/tool exec {"command":"sleep 25"}');
    await page.locator('.tamsk-chat-typing-indicator').waitFor();
    // The run has started (the gateway's transcript holds the message) and streamed nothing
    // yet: the typing indicator shows it, no empty bubble does.
    const sessions = join(home, 'state', 'agents', 'main', 'sessions');
    await until('the run to start', async () =>
      readdirSync(sessions)
        .filter((f) => f.endsWith('.jsonl'))
        .some((f) => readFileSync(join(sessions, f), 'utf8').includes('sleep 25')),
    );
    const empty = await page.locator('.tamsk-chat-message-content').evaluateAll((nodes) => nodes.filter((n) => !n.innerText.trim()).length);
    assert.equal(empty, 0);
    const restarted = await pageInvoke(page, 'restart_gateway');
    assert.equal(restarted.error, undefined, restarted.error);
    await page.locator('.tamsk-chat-message-assistant', { hasText: 'ended before this reply finished' }).waitFor({ timeout: 30_000 });
    await page.locator('.tamsk-chat-typing-indicator').waitFor({ state: 'detached' });
    await keepShot(page, 'chat-run-cut');
    await connected(page);
    await send(page, 'after the restart');
    await page
      .locator('.tamsk-chat-message-assistant', { hasText: 'Stand-in agent (anthropic/claude-sonnet-4-6) received: after the restart' })
      .waitFor({ timeout: 30_000 });
  });

  test('a window that cannot keep a device key says so instead of connecting for ever', LIMIT, async () => {
    const keyless = await browser.context.newPage();
    try {
      await keyless.addInitScript(() => {
        Object.defineProperty(window, 'indexedDB', { value: undefined, configurable: true });
      });
      await keyless.setViewportSize({ width: 1180, height: 800 });
      await keyless.goto(`${app.origin}/index.html`);
      const banner = keyless.locator('.tamsk-chat-error-banner', { hasText: 'could not make the device key Chat connects with' });
      await banner.waitFor({ timeout: 60_000 });
      assert.match(await banner.innerText(), /IndexedDB is not available in this window/);
      assert.doesNotMatch(await keyless.locator('.tamsk-chat-status-pill').innerText(), /Connecting/);
      await keepShot(keyless, 'chat-no-device-key');
    } finally {
      await keyless.close();
    }
  });
});

describe('a device the gateway has not paired', { skip: skip ?? false }, () => {
  let root;
  let app;
  let browser;
  let page;
  let data;

  before(async () => {
    root = mkdtempSync(join(tmpdir(), 'qm-e2e-pairing-'));
    data = join(root, 'data');
    installStandIn(data);
    writeAgentConfig(data, 'pairing-gateway-token');
    app = await startApp({
      port: await freePort(),
      startupTask: true,
      env: { XDG_DATA_HOME: data, DRAVIMOR_STUB_REQUIRE_PAIRING: '1' },
    });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1180, height: 800 });
    await page.goto(app.loginUrl);
  }, { timeout: 120_000 });

  after(async () => {
    if (page) await pageInvoke(page, 'stop_gateway').catch(() => {});
    await browser?.close();
    await app?.stop();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  test('the refusal shows the pairing state, never a weaker connect; once approved it connects', LIMIT, async () => {
    await page.locator('.tamsk-chat-pairing', { hasText: 'not paired' }).waitFor({ timeout: 60_000 });
    assert.equal(await page.locator('.tamsk-chat-status-pill').innerText(), 'Waiting for device approval');
    await keepShot(page, 'chat-pairing');
    const state = join(agentHome(data), 'state', 'devices');
    const pending = Object.values(readJson(join(state, 'pending.json')));
    const request = pending.find((r) => r.clientId === 'webchat-ui');
    assert.ok(request, JSON.stringify(pending));
    assert.deepEqual(request.scopes, ['operator.read', 'operator.write']);
    const log = readFileSync(join(data, 'DravimorVelmoran', 'logs', 'gateway.log'), 'utf8');
    assert.doesNotMatch(log, /webchat-ui, device none/);

    // Approved, the same device key connects.
    mkdirSync(state, { recursive: true });
    const paired = existsSync(join(state, 'paired.json')) ? readJson(join(state, 'paired.json')) : {};
    paired[request.deviceId] = { deviceId: request.deviceId, publicKey: request.publicKey, approvedScopes: request.scopes };
    writeFileSync(join(state, 'paired.json'), JSON.stringify(paired));
    // What the banner offers, without a reload.
    await page.locator('.tamsk-chat-pairing button', { hasText: 'Try again' }).click();
    await connected(page);
    assert.equal(await page.locator('.tamsk-chat-pairing').count(), 0);
  });
});
