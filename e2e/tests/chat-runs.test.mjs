// Chat's runs as a user meets them, in real Chromium against the browser backend, the real
// service and the stand-in agent streaming its replies slowly: a reload during a reply and a
// second tab show each reply once under its question; a message sent right after a gateway
// restart gets a reply or an error, never silence; with the kill switch on, Chat names it; with
// the gateway stopped, Chat and Diagnostics say so.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { installStandIn, writeAgentConfig } from '../lib/agent.mjs';
import { appSkipReason, startApp } from '../lib/app.mjs';
import { browserSkipReason, launchBrowser } from '../lib/browser.mjs';
import { freePort, keepShot, pageInvoke, until } from '../lib/page.mjs';
import { connected, conversation, send, stored } from '../lib/chat.mjs';

const skip = appSkipReason() ?? browserSkipReason();
if (skip) console.log(`skipping the chat run tests: ${skip}`);
const LIMIT = { timeout: 120_000 };

describe('chat runs across reloads, tabs, restarts and the kill switch', { skip: skip ?? false }, () => {
  let root;
  let app;
  let browser;
  let first;
  let second;

  before(async () => {
    root = mkdtempSync(join(tmpdir(), 'qm-e2e-chat-runs-'));
    const data = join(root, 'data');
    installStandIn(data);
    writeAgentConfig(data, 'chat-runs-gateway-token');
    app = await startApp({
      port: await freePort(),
      startupTask: true,
      env: { XDG_DATA_HOME: data, DRAVIMOR_STUB_REPLY_CHUNK_MS: '500' },
    });
    browser = await launchBrowser();
    first = await browser.context.newPage();
    second = await browser.context.newPage();
    for (const page of [first, second]) {
      await page.setViewportSize({ width: 1080, height: 640 });
      page.on('dialog', (d) => d.dismiss().catch(() => {}));
    }
    await first.goto(app.loginUrl);
    await connected(first);
    await second.goto(`${app.origin}/index.html`);
    await connected(second);
  }, { timeout: 180_000 });

  after(async () => {
    if (first) {
      await pageInvoke(first, 'set_advanced_mode', { enabled: false }).catch(() => {});
      await pageInvoke(first, 'stop_gateway').catch(() => {});
      await pageInvoke(first, 'stop_service').catch(() => {});
    }
    await browser?.close();
    await app?.stop();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  test('a reply met mid-way by a reload, and in a second tab, is one bubble under its question', LIMIT, async () => {
    // Long enough (a word each half second) for the reloaded page to connect before its end.
    const question = `please count ${Array.from({ length: 24 }, (_, i) => `n${i + 1}`).join(' ')}`;
    const answer = `Stand-in agent received: ${question}`;
    await send(first, question);
    // Reloaded while the reply streams: the page never sees its start.
    await first.locator('.tamsk-chat-message-assistant', { hasText: 'Stand-in agent' }).waitFor();
    await first.reload();
    await connected(first);
    await until('a part of the reply after the reload', async () =>
      (await conversation(first)).some(([role, text]) => role === 'assistant' && text !== answer && text !== ''),
    );
    await keepShot(first, 'chat-reply-after-reload');
    for (const page of [first, second]) {
      await page.locator('.tamsk-chat-message-assistant', { hasText: answer }).waitFor({ timeout: 60_000 });
      await page.locator('.tamsk-chat-typing-indicator').waitFor({ state: 'detached' });
      await until('the settled conversation', async () => (await conversation(page)).length === 2);
      assert.deepEqual(await conversation(page), [['user', question], ['assistant', answer]]);
    }
    await keepShot(second, 'chat-second-tab');
    // What each tab stored and the gateway's history agree: still one bubble after a reload.
    await first.reload();
    await connected(first);
    await until('the history read', async () => (await stored(first)).every((m) => m.gid));
    assert.deepEqual(await conversation(first), [['user', question], ['assistant', answer]]);
  });

  test('a message sent right after a gateway restart gets a reply or an error, never silence', LIMIT, async () => {
    const before = (await conversation(second)).length;
    const restarted = await pageInvoke(first, 'restart_gateway');
    assert.equal(restarted.error, undefined, restarted.error);
    // At once, in the other tab: Send waits for that tab's own connection.
    await second.locator('.tamsk-chat-input').fill('right after the restart');
    await second.locator('.tamsk-chat-send-button:not([disabled])').click({ timeout: 60_000 });
    const outcome = await until(
      'a reply or an error',
      async () => {
        const shown = (await conversation(second)).slice(before);
        const after = shown.slice(shown.findIndex(([, text]) => text === 'right after the restart') + 1);
        return after.find(([role, text]) => role === 'assistant' && /right after the restart|⚠️/.test(text));
      },
      60_000,
    );
    assert.ok(outcome, 'the message got an answer');
    await second.locator('.tamsk-chat-typing-indicator').waitFor({ state: 'detached' });
    await keepShot(second, 'chat-after-restart');
  });

  test('with the kill switch on in full agent mode, Chat says the switch stops the agent and where it is', LIMIT, async () => {
    const entered = await pageInvoke(first, 'set_advanced_mode', { enabled: true });
    assert.equal(entered.error, undefined, entered.error);
    await first.locator('.nav-item[data-screen="dashboard"]').click();
    const card = first.locator('[data-card="kill-switch"]');
    await card.locator('button', { hasText: 'Enable Kill Switch' }).click();
    await card.locator('button', { hasText: 'Disable Kill Switch' }).waitFor({ timeout: 30_000 });
    await first.locator('.nav-item[data-screen="chat"]').click();
    // Read afresh when Chat is shown again: a state kept from before may show for a moment.
    const notice = first.locator('.tamsk-chat-kill-switch', { hasText: 'kill switch is on: it has stopped your AI' });
    await notice.waitFor({ timeout: 30_000 });
    assert.match(await notice.innerText(), /Dashboard: Kill Switch → Disable Kill Switch/);
    await first.locator('.tamsk-chat-status-pill', { hasText: 'Stopped by the kill switch' }).waitFor({ timeout: 30_000 });
    // No repair that would not help, and nothing to send into a stopped agent.
    const screen = await first.locator('.tamsk-chat-container').innerText();
    assert.doesNotMatch(screen, /WebSocket|quit Quenmarle|Gateway not ready/i);
    await first.locator('.tamsk-chat-input').fill('anyone there?');
    assert.equal(await first.locator('.tamsk-chat-send-button').isDisabled(), true);
    await keepShot(first, 'chat-kill-switch');

    // Where it says: the Dashboard's switch brings the agent back.
    await notice.locator('button', { hasText: 'Open Dashboard' }).click();
    await card.locator('button', { hasText: 'Disable Kill Switch' }).click();
    await card.locator('button', { hasText: 'Enable Kill Switch' }).waitFor({ timeout: 30_000 });
    await first.locator('.nav-item[data-screen="chat"]').click();
    await connected(first);
    await first.locator('.tamsk-chat-kill-switch').waitFor({ state: 'detached', timeout: 30_000 });
  });

  test('with the gateway stopped, Chat says so instead of connecting for ever, and Diagnostics shows no check mark', LIMIT, async () => {
    // Guarded again, so the plugin is enabled and only the gateway is missing.
    const left = await pageInvoke(first, 'set_advanced_mode', { enabled: false });
    assert.equal(left.error, undefined, left.error);
    const stopped = await pageInvoke(first, 'stop_gateway');
    assert.equal(stopped.error, undefined, stopped.error);
    await first.locator('.tamsk-chat-status-pill', { hasText: 'Agent gateway stopped' }).waitFor({ timeout: 30_000 });
    assert.match(await first.locator('.tamsk-chat-stopped').innerText(), /gateway is not running.+Services & Updates/s);
    await keepShot(first, 'chat-gateway-stopped');

    // The hook has no gateway to load into: neither working nor a fault to repair.
    await first.locator('.advanced-toggle').click();
    await first.locator('.nav-item[data-screen="diagnostics"]').click();
    const hook = first.locator('[data-item="plugin_hook"]');
    await hook.waitFor({ timeout: 30_000 });
    assert.match(await hook.innerText(), /GATEWAY STOPPED/);
    assert.equal((await hook.innerText()).split('\n')[0].trim(), '–');
    assert.match(await hook.getAttribute('class'), /\bidle\b/);
    assert.equal(await hook.locator('button').count(), 0);
    await hook.scrollIntoViewIfNeeded();
    await keepShot(first, 'diagnostics-gateway-stopped');
  });
});
