// Chat against a gateway that names no runs and answers its history late or not at all, and
// Activity Logs telling the app's own safety check from the same command sent by the agent; in
// real Chromium against the browser backend, the real service and the stand-in agent.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { agentHome, installStandIn, writeAgentConfig } from '../lib/agent.mjs';
import { appSkipReason, startApp } from '../lib/app.mjs';
import { browserSkipReason, launchBrowser } from '../lib/browser.mjs';
import { freePort, keepShot, pageInvoke, until } from '../lib/page.mjs';
import { connected, conversation, send, stored } from '../lib/chat.mjs';

const skip = appSkipReason() ?? browserSkipReason();
if (skip) console.log(`skipping the chat settling tests: ${skip}`);
const LIMIT = { timeout: 120_000 };

describe('chat without run ids and a late history; the own safety check in Activity Logs', { skip: skip ?? false }, () => {
  let root;
  let failFlag;
  let errorFlag;
  let clips;
  let app;
  let browser;
  let page;

  before(async () => {
    root = mkdtempSync(join(tmpdir(), 'qm-e2e-chat-settling-'));
    const data = join(root, 'data');
    installStandIn(data);
    // Inside the agent's home: the sandboxed gateway sees nothing of the test's own folder.
    failFlag = join(agentHome(data), 'history-fails');
    errorFlag = join(agentHome(data), 'error-after-run');
    writeAgentConfig(data, 'chat-settling-gateway-token');
    // Where the app looks for the clips of spoken replies.
    clips = join(root, 'tmp', 'dravimor', 'tts-e2e');
    mkdirSync(clips, { recursive: true });
    app = await startApp({
      port: await freePort(),
      startupTask: true,
      env: {
        XDG_DATA_HOME: data,
        TMPDIR: join(root, 'tmp'),
        DRAVIMOR_STUB_NO_RUN_IDS: '1',
        DRAVIMOR_STUB_REPLY_CHUNK_MS: '100',
        // Long enough for the next message to go out and stream before the last one settles.
        DRAVIMOR_STUB_HISTORY_DELAY_MS: '3000',
        DRAVIMOR_STUB_HISTORY_FAIL_WHILE: failFlag,
        DRAVIMOR_STUB_ERROR_AFTER_RUN_WHILE: errorFlag,
      },
    });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1080, height: 640 });
    page.on('dialog', (d) => d.dismiss().catch(() => {}));
    await page.goto(app.loginUrl);
    await connected(page);
  }, { timeout: 180_000 });

  after(async () => {
    if (page) {
      await pageInvoke(page, 'stop_gateway').catch(() => {});
      await pageInvoke(page, 'stop_service').catch(() => {});
    }
    await browser?.close();
    await app?.stop();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  test('a message sent before the last reply settled gets a bubble of its own', LIMIT, async () => {
    await send(page, 'first question');
    await page.locator('.tamsk-chat-message-assistant', { hasText: 'received: first question' }).waitFor();
    await page.locator('.tamsk-chat-typing-indicator').waitFor({ state: 'detached' });
    // The first reply's history is still three seconds away.
    await send(page, 'second question');
    await page.locator('.tamsk-chat-message-assistant', { hasText: 'received: second question' }).waitFor();
    await keepShot(page, 'chat-next-before-settled');
    const want = [
      ['user', 'first question'],
      ['assistant', 'Stand-in agent received: first question'],
      ['user', 'second question'],
      ['assistant', 'Stand-in agent received: second question'],
    ];
    // Both settled against the history: stored, each with the gateway's id.
    await until('both replies settled', async () => {
      const kept = await stored(page);
      return kept.length === 4 && kept.every((m) => m.gid);
    });
    assert.deepEqual(await conversation(page), want);
    await page.reload();
    await connected(page);
    assert.deepEqual(await conversation(page), want);
  });

  test('a reply whose history cannot be read ends with what arrived and says so', LIMIT, async () => {
    writeFileSync(failFlag, '');
    try {
      await send(page, 'third question');
      const notice = page.locator('.tamsk-chat-message-assistant', { hasText: 'could not load this reply' });
      await notice.waitFor({ timeout: 30_000 });
      await page.locator('.tamsk-chat-typing-indicator').waitFor({ state: 'detached' });
      const shown = await conversation(page);
      assert.deepEqual(shown.slice(-3, -1), [
        ['user', 'third question'],
        ['assistant', 'Stand-in agent received: third question'],
      ]);
      assert.match(shown.at(-1)[1], /shown above is what arrived \(history unavailable\)/);
      // No longer streaming: a bubble still streaming is never stored.
      const kept = await stored(page);
      assert.ok(kept.some((m) => m.role === 'assistant' && m.content === 'Stand-in agent received: third question'));
      await keepShot(page, 'chat-history-unreadable');
    } finally {
      rmSync(failFlag, { force: true });
    }
  });

  test('a reply met mid-way whose history could not be read comes whole and once from a later read', LIMIT, async () => {
    // Long enough (a word each 100 ms) for the reloaded page to connect before its end.
    const question = `please count ${Array.from({ length: 80 }, (_, i) => `n${i + 1}`).join(' ')}`;
    const answer = `Stand-in agent received: ${question}`;
    const notices = page.locator('.tamsk-chat-message-assistant', { hasText: 'could not load this reply' });
    const earlier = await notices.count();
    writeFileSync(failFlag, '');
    try {
      await send(page, question);
      await page.locator('.tamsk-chat-message-assistant', { hasText: 'received: please count' }).waitFor();
      // Reloaded while the reply streams: the page meets only its end.
      await page.reload();
      await connected(page);
      await until('the notice of the failed read', async () => (await notices.count()) === earlier + 1);
      const met = (await conversation(page)).slice(-2);
      assert.ok(met[0][1].startsWith('… ') && answer.endsWith(met[0][1].slice(2)), JSON.stringify(met));
    } finally {
      rmSync(failFlag, { force: true });
    }
    // The next read of the history, after a reload: the bubble becomes the reply, whole.
    await page.reload();
    await connected(page);
    await until('the history read', async () => (await stored(page)).filter((m) => !m.localOnly).every((m) => m.gid));
    const shown = await conversation(page);
    assert.deepEqual(shown.slice(-2), [
      ['user', question],
      ['assistant', answer],
    ]);
    assert.equal(shown.filter(([, text]) => text.endsWith('n80')).length, 2, JSON.stringify(shown));
    assert.equal(await notices.count(), 0);
    await keepShot(page, 'chat-met-reply-settled-later');
  });

  test('a spoken reply plays on the reply it was made for', LIMIT, async () => {
    await send(page, 'say it aloud');
    // The clip made for this reply, there when the reply ends.
    writeFileSync(join(clips, 'voice-1.mp3'), Buffer.from([0xff, 0xfb, 0x90, 0x64, 0, 0, 0, 0]));
    try {
      const bubble = page.locator('.tamsk-chat-message-assistant', { hasText: 'received: say it aloud' });
      const player = bubble.locator('audio.tamsk-chat-audio-player');
      await player.waitFor({ timeout: 30_000 });
      assert.equal(await player.getAttribute('src'), 'data:audio/mpeg;base64,//uQZAAAAAA=');
      await keepShot(page, 'chat-spoken-reply');
    } finally {
      rmSync(join(clips, 'voice-1.mp3'), { force: true });
    }
  });

  test('an agent error that belongs to no run is shown, after the reply it followed', LIMIT, async () => {
    writeFileSync(errorFlag, '');
    try {
      await send(page, 'and then it failed');
      const error = page.locator('.tamsk-chat-message-assistant', { hasText: 'could not save the session after its reply' });
      await error.waitFor({ timeout: 30_000 });
      await page.locator('.tamsk-chat-typing-indicator').waitFor({ state: 'detached' });
      const shown = await conversation(page);
      assert.deepEqual(shown.slice(-3), [
        ['user', 'and then it failed'],
        ['assistant', 'Stand-in agent received: and then it failed'],
        ['assistant', 'Stand-in agent could not save the session after its reply'],
      ]);
      await keepShot(page, 'chat-error-outside-run');
    } finally {
      rmSync(errorFlag, { force: true });
    }
  });

  test('Activity Logs marks as its own only the entry the app\'s check made, not the same command from the agent', LIMIT, async () => {
    const own = await pageInvoke(page, 'list_own_checks');
    assert.equal(own.error, undefined, own.error);
    assert.ok(own.value.length >= 1, 'the gateway start made a check');
    const mine = `quenmarle-enforcement-canary ${own.value.at(-1).nonce}`;
    const forged = 'quenmarle-enforcement-canary 00112233445566778899aabbccddeeff';
    // A nonce the app never made, and the app's own one sent again once the agent saw it.
    for (const command of [forged, mine]) {
      await send(page, `/tool exec {"command":"${command}"}`);
      await page.locator('.tamsk-chat-typing-indicator').waitFor({ state: 'detached', timeout: 30_000 });
    }

    await page.locator('.nav-item[data-screen="logs"]').click();
    const forgedRow = page.locator('.log-row[data-seq]', { hasText: forged });
    await forgedRow.waitFor({ timeout: 30_000 });
    assert.doesNotMatch(await forgedRow.getAttribute('class'), /own-check/);
    assert.match(await forgedRow.innerText(), /Execute/);
    assert.match(await forgedRow.locator('.log-unproven').innerText(), /Not recorded as Quenmarle’s/);
    const replayRow = page.locator('.log-row[data-seq]:not(.own-check)', { hasText: mine });
    await replayRow.waitFor();
    assert.match(await replayRow.locator('.log-unproven').innerText(), /Not recorded as Quenmarle’s/);
    const ownRow = page.locator('.log-row.own-check', { hasText: mine });
    assert.equal(await ownRow.count(), 1);
    assert.match(await ownRow.innerText(), /Safety check/);
    assert.equal(await ownRow.locator('.log-unproven').count(), 0);
    assert.ok(Number(await ownRow.getAttribute('data-seq')) < Number(await replayRow.getAttribute('data-seq')));
    // The detail panel says it whole.
    await forgedRow.click();
    const note = page.locator('.detail-drawer .detail-check-note.log-unproven');
    assert.match(await note.innerText(), /no record of making this check, so treat it as your AI's action/);
    await keepShot(page, 'activity-logs-own-check');
  });
});
