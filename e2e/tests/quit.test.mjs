// Quitting the app ends what it started and nothing else: another program of the same user
// listening on a default port (18791 when it is free here) lives on.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { appSkipReason, startApp } from '../lib/app.mjs';
import { browserSkipReason, launchBrowser } from '../lib/browser.mjs';
import { freePort, listening, pageInvoke } from '../lib/page.mjs';

const skip = appSkipReason() ?? browserSkipReason();
if (skip) console.log(`skipping the quit test: ${skip}`);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Whether nothing listens on `port` right now (other runs on this machine may hold 18791).
function portFree(port) {
  return new Promise((resolve) => {
    const probe = createServer();
    probe.once('error', () => resolve(false));
    probe.listen(port, '127.0.0.1', () => probe.close(() => resolve(true)));
  });
}

describe('quitting the app', { skip: skip ?? false }, () => {
  let app;
  let browser;
  let foreign;
  let foreignPort;

  before(async () => {
    foreignPort = (await portFree(18791)) ? 18791 : await freePort();
    // A program of the user's own, in a process of its own.
    foreign = spawn(process.execPath, ['-e', `require('net').createServer().listen(${foreignPort}, '127.0.0.1')`], {
      stdio: 'ignore',
    });
    for (let i = 0; i < 100 && !(await listening(foreignPort)); i += 1) await sleep(50);
    assert.ok(await listening(foreignPort), `the foreign listener is up on ${foreignPort}`);
    let gatewayPort = await freePort();
    while (gatewayPort + 2 === foreignPort) gatewayPort = await freePort();
    app = await startApp({ env: { QUENMARLE_GATEWAY_PORT: String(gatewayPort) } });
    browser = await launchBrowser();
  }, { timeout: 90_000 });

  after(async () => {
    await browser?.close();
    await app?.stop();
    foreign?.kill('SIGKILL');
  });

  test('ends its own service and leaves a foreign listener alive', { timeout: 60_000 }, async () => {
    const page = await browser.context.newPage();
    await page.goto(app.loginUrl);
    const launched = await pageInvoke(page, 'launch_service');
    assert.equal(launched.value, true, `the service did not start: ${launched.error ?? ''}`);
    const url = (await pageInvoke(page, 'get_velmoran_config')).value.url;
    const servicePort = Number(new URL(url).port);
    assert.ok(await listening(servicePort));

    await app.stop({ keepFolders: true }); // SIGTERM: the app's own quit path
    await sleep(500);
    // Other runs on this machine may stop a listener on 18791 themselves: what counts is that
    // this app never aimed at it, which its log tells.
    const logs = join(app.folders.data, 'DravimorVelmoran', 'logs');
    const log = readdirSync(logs)
      .filter((n) => n.startsWith('app'))
      .map((n) => readFileSync(join(logs, n), 'utf8'))
      .join('');
    assert.match(log, /cleanup_on_exit: done/);
    assert.ok(!log.includes(`PID ${foreign.pid}`), `the app killed the program on ${foreignPort}`);
    assert.ok(!new RegExp(`on port ${foreignPort}\\b`).test(log), `the app touched port ${foreignPort}`);
    assert.ok(!(await listening(servicePort)), 'the app left its own service running');
  });
});
