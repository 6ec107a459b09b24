// Channels and the web-search key, end to end: the real app (browser backend), the real
// service, the stand-in agent platform and its gateway, and loopback fakes of the Telegram
// Bot API and the web-search API.
import assert from 'node:assert/strict';
import {
  existsSync,
  lstatSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  renameSync,
  rmSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { agentHome, installStandIn, writeAgentConfig, writeServiceConfig } from '../lib/agent.mjs';
import { appLog, appSkipReason, startApp } from '../lib/app.mjs';
import { browserSkipReason, launchBrowser } from '../lib/browser.mjs';
import { fakeTelegram, fakeWebSearch } from '../lib/fake-services.mjs';
import { freePort, pageInvoke, until } from '../lib/page.mjs';
import { shot } from '../lib/policy-app.mjs';

const skip = appSkipReason() ?? browserSkipReason();
if (skip) console.log(`skipping the channel tests: ${skip}`);

const BOT_TOKEN = '7012345678:AAGk3fQ9v_Zx-Lm2NpQrStUvWxYz0123456';
const SEARCH_KEY = 'BSAe2eGoodKey0123456789abcdefXYZ';
const LONG = { timeout: 240_000 };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));


// The pid of the last WhatsApp login the app started.
function lastLoginPid(data) {
  const pids = [...appLog(data).matchAll(/login started \(pid (\d+)\)/g)].map((m) => Number(m[1]));
  return pids.at(-1);
}

function running(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  // A zombie nobody reaped is gone as far as the user is concerned, but ours reaps its children.
  const stat = existsSync(`/proc/${pid}/stat`) ? readFileSync(`/proc/${pid}/stat`, 'utf8') : '';
  return !/^\d+ \(.*\) Z/.test(stat);
}

// Waits (bounded) for `pid` to be gone; true when it went.
async function gone(pid) {
  for (let i = 0; i < 100 && running(pid); i += 1) await sleep(100);
  return !running(pid);
}

describe('channels and agent tools', { skip: skip ?? false }, () => {
  let root;
  let data;
  let app;
  let browser;
  let page;
  let telegram;
  let search;

  let gatewayPort;
  // While it exists the gateway cannot start (inside the agent's home: the sandbox sees it).
  let gatewayFails;

  const vaultNames = async () =>
    (await pageInvoke(page, 'list_vault_entries')).value.map((e) => e.env_var ?? e.key);

  before(async () => {
    root = mkdtempSync(join(tmpdir(), 'qm-e2e-channels-'));
    data = join(root, 'data');
    telegram = await fakeTelegram({ token: BOT_TOKEN });
    search = await fakeWebSearch({ key: SEARCH_KEY });
    const servicePort = await freePort();
    writeServiceConfig(data, { port: servicePort, promptTimeoutSecs: 60 });
    installStandIn(data);
    writeAgentConfig(data, 'channels-gateway-token');
    gatewayFails = join(agentHome(data), 'gateway-fails');
    app = await startApp({
      env: {
        XDG_DATA_HOME: data,
        VELMORAN_PORT: String(servicePort),
        QUENMARLE_GATEWAY_PORT: String((gatewayPort = await freePort())),
        QUENMARLE_TELEGRAM_API_BASE: telegram.url,
        QUENMARLE_WEB_SEARCH_API_BASE: search.url,
        // The stand-in gateway inherits these.
        DRAVIMOR_STUB_TELEGRAM_API: telegram.url,
        DRAVIMOR_STUB_GATEWAY_FAIL_WHILE: gatewayFails,
        DRAVIMOR_STUB_WHATSAPP_LINK_AFTER_MS: '2000',
        // The login first says it waits for a QR code; the code comes later.
        DRAVIMOR_STUB_WHATSAPP_QR_AFTER_MS: '2500',
      },
    });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1180, height: 800 });
    await page.goto(app.loginUrl);
    assert.equal((await pageInvoke(page, 'launch_service')).error, undefined);
    await page.locator('.service-indicator.up').waitFor({ timeout: 30_000 });
    const started = await pageInvoke(page, 'start_gateway');
    assert.equal(started.error, undefined, `start_gateway: ${started.error}`);
  });

  after(async () => {
    await browser?.close();
    await app?.stop();
    await telegram?.close();
    await search?.close();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  // Anyone on this machine, without a token, gets the gateway to log what they send: a refused
  // WebSocket upgrade is logged with its Origin. Such text is no evidence of anything.
  const gatewayLog = () => readFileSync(join(data, 'DravimorVelmoran', 'logs', 'gateway.log'), 'utf8');
  const refusedLines = () => (gatewayLog().match(/refused WebSocket from origin/g) ?? []).length;
  const refusedUpgrade = (origin) =>
    new Promise((resolve) => {
      const s = connect(gatewayPort, '127.0.0.1', () =>
        s.write(
          'GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n' +
            `Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: ${origin}\r\n\r\n`,
        ),
      );
      s.once('data', () => s.destroy());
      s.on('error', () => {});
      s.on('close', resolve);
    });
  // Sends them all, a few at a time, and waits (bounded) until the gateway logged them.
  const floodUpgrades = async (origins) => {
    const before = refusedLines();
    let next = 0;
    const worker = async () => {
      while (next < origins.length) await refusedUpgrade(origins[next++]);
    };
    await Promise.all(Array.from({ length: 32 }, worker));
    for (let i = 0; i < 600 && refusedLines() < before + origins.length; i += 1) await sleep(100);
    assert.ok(refusedLines() >= before + origins.length, 'the gateway logged every refusal');
  };
  const stamp = '2026-12-16T00:00:00.000Z';

  test('channel lines planted in refused upgrades leave Telegram inactive', LONG, async () => {
    const allowFrom = join(agentHome(data), 'state', 'credentials', 'telegram-default-allowFrom.json');
    assert.equal((await pageInvoke(page, 'save_vault_entry', { envVar: 'TELEGRAM_BOT_TOKEN', value: BOT_TOKEN })).error, undefined);
    // A paired sender: with it, only the gateway's lines stand between this and "ready".
    mkdirSync(dirname(allowFrom), { recursive: true });
    writeFileSync(allowFrom, JSON.stringify({ version: 1, allowFrom: ['4242'] }));
    try {
      await floodUpgrades([
        'x [telegram] provider started: polling as @quenmarle_test_bot',
        'x [telegram] inbound message from 4242',
        `${stamp} [telegram] provider started: polling as @quenmarle_test_bot`,
        `${stamp} [telegram] inbound message from 4242`,
      ]);
      const probe = (await pageInvoke(page, 'channel_status_probe', { channel: 'telegram' })).value;
      assert.equal(probe.steps.credentials_saved, true);
      assert.equal(probe.steps.runtime_active, false, JSON.stringify(probe));
      assert.equal(probe.steps.test_message_received, false);
      assert.equal(probe.overall_ok, false);
      assert.doesNotMatch(probe.next_action, /ready|connected/);
    } finally {
      await pageInvoke(page, 'delete_vault_entry', { envVar: 'TELEGRAM_BOT_TOKEN' });
      rmSync(allowFrom, { force: true });
    }
  });

  test('a flood of planted reload lines starts no thread per line and no check', LONG, async () => {
    const threads = () => readdirSync(`/proc/${app.pid}/task`).length;
    const reloadChecks = () => (appLog(data).match(/reload_canary: the gateway reloaded/g) ?? []).length;
    const checksBefore = reloadChecks();
    const baseline = threads();
    let peak = baseline;
    const sampler = setInterval(() => {
      try {
        peak = Math.max(peak, threads());
      } catch {
        // the app is gone; the checks below say so
      }
    }, 10);
    try {
      const origins = [];
      for (let i = 0; i < 1500; i += 1) {
        origins.push(i % 2 ? 'x [gateway] reloaded config and plugins' : `${stamp} [gateway] reloaded config and plugins`);
      }
      await floodUpgrades(origins);
      // The app reads the gateway's output and writes the log: a moment for its last lines.
      await sleep(1000);
    } finally {
      clearInterval(sampler);
    }
    assert.equal(app.pid && existsSync(`/proc/${app.pid}`), true, 'the app is alive');
    assert.equal((await pageInvoke(page, 'get_gateway_log_tail')).error, undefined, 'the app answers');
    assert.ok(peak <= baseline + 40, `threads went from ${baseline} to ${peak}`);
    assert.ok(reloadChecks() - checksBefore <= 2, `${reloadChecks() - checksBefore} reload checks ran`);
    const panicLog = join(data, 'DravimorVelmoran', 'logs', 'panic.log');
    assert.ok(!existsSync(panicLog) || !/PANIC/.test(readFileSync(panicLog, 'utf8')), 'the app logged a panic');
  });

  test('connect Telegram: token against the fake, automatic approval, connected, disconnect', LONG, async () => {
    await page.locator('.sidebar .nav-item', { hasText: 'Channels' }).click();
    const card = page.locator('.channel-card[data-channel="telegram"]');
    await card.getByText('How to set up Telegram:').waitFor({ timeout: 30_000 });
    await shot(page, 'channels-1-empty');

    const token = card.getByLabel('Bot Token');
    await token.fill(`  ${BOT_TOKEN}  `);
    await card.getByRole('button', { name: 'Start Setup' }).click();
    await card.locator('.channel-badge', { hasText: 'Waiting for You' }).waitFor({ timeout: 60_000 });
    await card.getByText('Listening for your message...').waitFor();
    await shot(page, 'channels-2-waiting');
    assert.ok((await vaultNames()).includes('TELEGRAM_BOT_TOKEN'));
    // The token reached the gateway through its environment, not the config file.
    const config = readFileSync(join(agentHome(data), 'config.json'), 'utf8');
    assert.ok(!config.includes(BOT_TOKEN.split(':')[1]), 'the bot token is in config.json');

    // A user taps Start: the stand-in gateway files a pairing request, the screen's poll
    // approves it.
    telegram.send(4242, 'ann');
    await card.locator('.channel-badge', { hasText: /^Connected/ }).waitFor({ timeout: 60_000 });
    await card.getByText('Telegram is ready', { exact: true }).waitFor();
    await card.getByText(/4242 \(@ann\)/).waitFor();
    const allow = JSON.parse(
      readFileSync(join(agentHome(data), 'state', 'credentials', 'telegram-default-allowFrom.json'), 'utf8'),
    );
    assert.deepEqual(allow.allowFrom, ['4242']);
    const probe = (await pageInvoke(page, 'channel_status_probe', { channel: 'telegram' })).value;
    assert.equal(probe.steps.runtime_active, true);
    await shot(page, 'channels-3-connected');
    // The next step names the channel as the user knows it.
    assert.match(await card.locator('.step-next').textContent(), /^Telegram is (connected|ready)/);
  });

  test('Channels opened with a working bot after a long gateway log: ready, and the same gateway', LONG, async () => {
    const logs = join(data, 'DravimorVelmoran', 'logs');
    const gatewayPids = () => [...appLog(data).matchAll(/start_gateway: gateway PID=(\d+)/g)].map((m) => Number(m[1]));
    const pidsBefore = gatewayPids();
    const pid = pidsBefore.at(-1);
    assert.ok(pid && running(pid), 'our gateway runs');
    const inbound = () => (readFileSync(join(logs, 'gateway.log'), 'utf8').match(/\[telegram\] inbound message from 4242/g) ?? []).length;
    const before = inbound();
    // Far more lines than any fixed tail: the provider's start line is long gone from it.
    for (let i = 0; i < 260; i += 1) telegram.send(4242, 'ann', `message ${i}`);
    for (let i = 0; i < 600 && inbound() < before + 260; i += 1) await sleep(100);
    assert.ok(inbound() >= before + 260, `the gateway logged ${inbound() - before} of 260 messages`);

    // Away and back: the cards check afresh.
    await page.locator('.sidebar .nav-item', { hasText: 'Dashboard' }).click();
    await page.locator('.sidebar .nav-item', { hasText: 'Channels' }).click();
    const card = page.locator('.channel-card[data-channel="telegram"]');
    await card.getByText('Telegram is ready', { exact: true }).waitFor({ timeout: 60_000 });
    await card.locator('.channel-badge', { hasText: /^Connected/ }).waitFor();
    assert.match(await card.locator('.step-next').textContent(), /^Telegram is ready/);
    await shot(page, 'channels-3b-ready-after-long-log');
    // Nothing restarted the gateway on the way.
    assert.deepEqual(gatewayPids(), pidsBefore);
    assert.ok(running(pid), 'the gateway was replaced');
  });

  test('disconnect Telegram', LONG, async () => {
    const card = page.locator('.channel-card[data-channel="telegram"]');
    // The quiet Disconnect still reads as a button one can press: full text colour, not faded.
    const disconnect = card.getByRole('button', { name: 'Disconnect' });
    assert.deepEqual(
      await disconnect.evaluate((el) => [getComputedStyle(el).color, getComputedStyle(el).opacity, el.disabled]),
      ['rgb(240, 237, 228)', '1', false],
    );

    // The gateway cannot start again: the disconnect fails at its restart, with the channel
    // already switched off and the gateway gone, so the card no longer says it is ready.
    writeFileSync(gatewayFails, '');
    try {
      await card.getByRole('button', { name: 'Disconnect' }).click();
      await card.getByText('Disconnect Telegram bot? This will stop receiving messages.').waitFor();
      await card.getByRole('button', { name: 'Confirm' }).click();
      await page.locator('.error-banner', { hasText: 'Failed to disconnect Telegram' }).waitFor({ timeout: 90_000 });
      // The gateway's last log lines are folded away under the failure's first line.
      assert.equal(await page.locator('.error-banner details.error-detail:not([open])').count(), 1);
      await card.getByText('Telegram is ready', { exact: true }).waitFor({ state: 'detached', timeout: 30_000 });
      await card.locator('.channel-badge', { hasText: 'Not Connected' }).waitFor();
      await card.getByLabel('Bot Token').waitFor();
      assert.ok(!(await vaultNames()).includes('TELEGRAM_BOT_TOKEN'));
      await shot(page, 'channels-4-disconnected');
    } finally {
      rmSync(gatewayFails, { force: true });
    }
    await until('the gateway back', async () => (await pageInvoke(page, 'gateway_running')).value === true || !(await pageInvoke(page, 'start_gateway')).error, 90_000);
  });

  test('a bad bot token is refused before anything is saved', LONG, async () => {
    const card = page.locator('.channel-card[data-channel="telegram"]');
    await card.getByLabel('Bot Token').fill('not a token');
    await card.getByRole('button', { name: 'Start Setup' }).click();
    await page.locator('.error-banner', { hasText: 'Telegram setup failed: This is not a Telegram bot token' }).waitFor();
    assert.ok(!(await vaultNames()).includes('TELEGRAM_BOT_TOKEN'));
    // Nothing was saved: the card stays ready for a corrected token.
    await card.locator('.channel-badge', { hasText: 'Not Connected' }).waitFor();
    assert.equal(await card.getByLabel('Bot Token').inputValue(), 'not a token');
    await shot(page, 'channels-4b-bad-token');
  });

  test('WhatsApp pairing follows the login: a late QR and code show, then linked, then connected', LONG, async () => {
    const reloads = () => (gatewayLog().match(/reloaded config and plugins/g) ?? []).length;
    const reloadsBefore = reloads();
    const card = page.locator('.channel-card[data-channel="whatsapp"]');
    await card.getByRole('button', { name: 'Open WhatsApp Pairing' }).click();
    const output = card.locator('.pairing-output');
    await output.waitFor({ timeout: 60_000 });
    assert.match(await output.innerText(), /Waiting for QR code/);
    await card.getByText('Waiting for your phone...').waitFor();
    await shot(page, 'channels-5a-whatsapp-waiting-for-qr');
    // The QR block and the code the login printed after the command answered.
    await card.locator('.pairing-output', { hasText: /pairing code: [A-Z2-9]{4}-[A-Z2-9]{4}/ }).waitFor({ timeout: 30_000 });
    assert.match(await output.innerText(), /Scan this QR code/);
    await card.getByText('Did pairing succeed?').waitFor();
    await shot(page, 'channels-5-whatsapp-code');
    // The stand-in links two seconds after showing the code; the card follows it there.
    await card.getByText('Your phone is linked. Click Yes to finish.').waitFor({ timeout: 30_000 });
    assert.ok(existsSync(join(agentHome(data), 'state', 'credentials', 'whatsapp', 'default', 'creds.json')));
    await shot(page, 'channels-5b-whatsapp-linked');
    await card.getByRole('button', { name: 'Yes' }).click();
    await card.getByText('WhatsApp is ready').waitFor({ timeout: 90_000 });
    // Enabling WhatsApp made our running gateway re-read its config; the provider runs now.
    assert.ok(reloads() > reloadsBefore, 'enabling WhatsApp did not reload the gateway');
    assert.match(gatewayLog(), /\[whatsapp\] provider started/);
    await shot(page, 'channels-6-whatsapp-connected');
  });

  test('disconnect WhatsApp past a link the agent put at its credentials: the token goes, the link is named', LONG, async () => {
    const credentials = join(agentHome(data), 'state', 'credentials');
    const moved = join(root, 'moved-credentials');
    renameSync(credentials, moved);
    symlinkSync(moved, credentials);
    try {
      assert.equal((await pageInvoke(page, 'save_channel_token', { channel: 'whatsapp', token: 'wa-e2e-token' })).error, undefined);
      const card = page.locator('.channel-card[data-channel="whatsapp"]');
      await card.getByRole('button', { name: 'Disconnect' }).click();
      await card.getByRole('button', { name: 'Confirm' }).click();
      await page
        .locator('.error-banner', {
          hasText:
            'Failed to disconnect WhatsApp: The WhatsApp token was removed, but its session files were left in place: ' +
            `${credentials} is a link`,
        })
        .waitFor({ timeout: 60_000 });
      assert.ok(!(await vaultNames()).includes('WHATSAPP_TOKEN'));
      // The channel was taken down all the same: the card no longer says it is connected.
      await card.getByText('WhatsApp is ready').waitFor({ state: 'detached', timeout: 60_000 });
      assert.notEqual(await card.locator('.channel-badge').innerText(), 'Connected');
      // The link is refused, not removed: the user sees it named and decides.
      assert.ok(lstatSync(credentials).isSymbolicLink());
      await shot(page, 'channels-6b-whatsapp-link-refused');
    } finally {
      rmSync(credentials, { force: true });
      renameSync(moved, credentials);
    }
  });

  test('web-search key: a bad key is refused by the fake, the right one passes', LONG, async () => {
    await page.locator('.sidebar .nav-item', { hasText: 'Tools & Permissions' }).click();
    const card = page.locator('.card', { hasText: 'Web Search (Brave)' });
    await card.getByPlaceholder('Paste your Brave API key').fill('BSAwrongKey000000000000000000');
    await card.getByRole('button', { name: 'Save Key' }).click();
    await card.getByText('Invalid Key').waitFor({ timeout: 90_000 });
    await card.getByText('Brave rejected this key (unauthorized). Double-check you copied the full key.').waitFor();
    await shot(page, 'websearch-1-invalid');

    await card.getByPlaceholder('Paste your Brave API key').fill(`  ${SEARCH_KEY} `);
    await card.getByRole('button', { name: 'Save Key' }).click();
    await card.locator('.badge', { hasText: /^Connected/ }).waitFor({ timeout: 90_000 });
    await card.getByText(/Test search worked at \d\d:\d\d:\d\d\. Web Search is ready\./).first().waitFor();
    assert.equal(search.seen.at(-1).key, SEARCH_KEY);
    // The key lives in the vault and reaches the gateway through its environment only.
    assert.ok((await vaultNames()).includes('BRAVE_API_KEY'));
    const config = readFileSync(join(agentHome(data), 'config.json'), 'utf8');
    assert.ok(!config.includes(SEARCH_KEY), 'the web-search key is in config.json');
    assert.ok(!config.includes('BSAwrongKey'), 'the refused web-search key is in config.json');
    await shot(page, 'websearch-2-connected');
  });
});

// The WhatsApp login is the app's child: it ends when the user declines and on every way the
// app leaves, checked by its pid.
describe('the WhatsApp login ends with the app', { skip: skip ?? false }, () => {
  let root;
  let data;
  let browser;
  const apps = [];

  let servicePort;

  // An app with its service up (the screens wait for it).
  const start = async () => {
    const app = await startApp({
      env: {
        XDG_DATA_HOME: data,
        VELMORAN_PORT: String(servicePort),
        // The phone never links while the test runs.
        DRAVIMOR_STUB_WHATSAPP_LINK_AFTER_MS: '600000',
      },
    });
    apps.push(app);
    const page = await browser.context.newPage();
    await page.goto(app.loginUrl);
    assert.equal((await pageInvoke(page, 'launch_service')).error, undefined);
    await page.locator('.service-indicator.up').waitFor({ timeout: 30_000 });
    return { app, page };
  };

  // Starts a pairing on the screen and returns the login's pid once its code shows.
  const pair = async (page) => {
    const before = lastLoginPid(data);
    await page.locator('.sidebar .nav-item', { hasText: 'Channels' }).click();
    const card = page.locator('.channel-card[data-channel="whatsapp"]');
    await card.getByRole('button', { name: 'Open WhatsApp Pairing' }).click();
    await card.locator('.pairing-output', { hasText: /pairing code:/ }).waitFor({ timeout: 60_000 });
    // The log is written behind the app's back: its line may follow the screen's.
    let pid = lastLoginPid(data);
    for (let i = 0; i < 100 && !(pid && pid !== before); i++) {
      await new Promise((r) => setTimeout(r, 100));
      pid = lastLoginPid(data);
    }
    assert.ok(pid && pid !== before, 'the app logged the new login');
    assert.ok(running(pid), 'the login runs');
    return { card, pid };
  };

  before(async () => {
    root = mkdtempSync(join(tmpdir(), 'qm-e2e-whatsapp-exit-'));
    data = join(root, 'data');
    servicePort = await freePort();
    writeServiceConfig(data, { port: servicePort, promptTimeoutSecs: 60 });
    installStandIn(data);
    writeAgentConfig(data, 'whatsapp-exit-gateway-token');
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    for (const app of apps) await app.stop();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  test('"No" ends it, and so do SIGTERM and a restart', LONG, async () => {
    const { app, page } = await start();
    const first = await pair(page);
    await first.card.getByRole('button', { name: 'No' }).click();
    await first.card.getByText('Pairing was not completed. Try again when ready.').waitFor({ timeout: 30_000 });
    assert.ok(await gone(first.pid), `the declined login ${first.pid} still runs`);

    const second = await pair(page);
    await app.stop({ keepFolders: true }); // SIGTERM: the app's own quit path
    assert.ok(await gone(second.pid), `the login ${second.pid} outlived the app`);

    const again = await start();
    const third = await pair(again.page);
    // Its answer may never come: the app leaves while it answers.
    await pageInvoke(again.page, 'restart_app');
    assert.ok(await gone(third.pid), `the login ${third.pid} outlived the restart`);
    // The new instance is ours to end.
    const spawned = [...appLog(data).matchAll(/new instance spawned \(PID (\d+)\)/g)].map((m) => Number(m[1])).at(-1);
    assert.ok(spawned, 'the restart logged its new instance');
    process.kill(spawned, 'SIGTERM');
    assert.ok(await gone(spawned), 'the restarted app did not end');
  });
});
