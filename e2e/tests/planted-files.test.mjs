// What the agent can plant beside its own broken config (a pipe no one writes to, a sparse file
// of many GiB) must not stop the app's start-up nor the commands that edit that config.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, truncateSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { agentHome } from '../lib/agent.mjs';
import { appLog, appSkipReason, startApp } from '../lib/app.mjs';
import { browserSkipReason, launchBrowser } from '../lib/browser.mjs';
import { freePort, pageInvoke } from '../lib/page.mjs';

const skip = appSkipReason() ?? browserSkipReason();
if (skip) console.log(`skipping the planted files tests: ${skip}`);


describe('files the agent plants beside its broken config', { skip: skip ?? false }, () => {
  let root;
  let data;
  let app;
  let browser;

  before(async () => {
    root = mkdtempSync(join(tmpdir(), 'qm-e2e-planted-'));
    data = join(root, 'data');
    const home = agentHome(data);
    mkdirSync(home, { recursive: true });
    writeFileSync(join(home, 'config.json'), '{"gateway": ');
    execFileSync('mkfifo', [join(home, 'config.json.corrupt-19990101T000000Z')]);
    const sparse = join(home, 'config.json.corrupt-19990101T000001Z');
    writeFileSync(sparse, '');
    truncateSync(sparse, 8 * 2 ** 30);
    app = await startApp({ port: await freePort(), startupTask: true, env: { XDG_DATA_HOME: data } });
  }, { timeout: 90_000 });

  after(async () => {
    await browser?.close();
    await app?.stop();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  test('start-up reaches backend-ready and a config command answers', { timeout: 120_000 }, async () => {
    while (!/emitting backend-ready/.test(appLog(data))) await sleep(200);
    const log = appLog(data);
    assert.match(log, /keep_dated_copy: skipped \S+corrupt-19990101T000000Z: not a regular file/);
    assert.match(log, /keep_dated_copy: skipped \S+corrupt-19990101T000001Z is larger than/);
    const home = agentHome(data);
    const copies = readdirSync(home).filter((n) => n.startsWith('config.json.corrupt-2'));
    assert.equal(copies.length, 1, copies.join(', '));
    assert.equal(readFileSync(join(home, copies[0]), 'utf8'), '{"gateway": ');

    browser = await launchBrowser();
    const page = await browser.context.newPage();
    await page.goto(app.loginUrl);
    const saved = await pageInvoke(page, 'save_model_priority', {
      primary: 'anthropic/claude-sonnet-4-5',
      fallback1: '',
      fallback2: '',
    });
    assert.match(saved.error ?? '', /Failed to parse config/);
    assert.equal(readFileSync(join(home, 'config.json'), 'utf8'), '{"gateway": ');
  });
});
