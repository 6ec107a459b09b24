// The desktop application's browser backend in real Chromium: its pages, their
// policy, the page-side bridge, and the refusal of strangers.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { appSkipReason, startApp } from '../lib/app.mjs';
import { browserSkipReason, launchBrowser } from '../lib/browser.mjs';
import { send } from '../lib/http.mjs';
import { freePort, keepShot, listening, moduleUrl, pageInvoke } from '../lib/page.mjs';
import { openApp } from '../lib/policy-app.mjs';

const skip = appSkipReason() ?? browserSkipReason();
if (skip) console.log(`skipping the desktop app browser tests: ${skip}`);

// A generous bound so that a hung app fails the test instead of the whole run.
const LIMIT = { timeout: 20_000, skip: skip ?? false };

// The bridge module is an entry chunk of its own; importing it again from the page
// gives the instance that the page itself uses.
async function bridgeUrl(page) {
  return page.evaluate(() => {
    const link = [...document.querySelectorAll('link[rel="modulepreload"]')].find((l) =>
      /\/assets\/bridge-[^/]+\.js$/.test(new URL(l.href).pathname),
    );
    return link ? link.href : null;
  });
}

describe('desktop app, browser backend', () => {
  let app;
  let browser;
  let page;
  let bridge;
  let mainResponse;

  before(async () => {
    if (skip) return;
    app = await startApp();
    browser = await launchBrowser();
    page = await browser.context.newPage();
    const response = page.waitForResponse((r) => new URL(r.url()).pathname === '/index.html');
    await page.goto(app.loginUrl);
    mainResponse = await response;
    bridge = await bridgeUrl(page);
  }, { timeout: 60_000 });

  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test('the login URL sets a session cookie once, then gets 401, and opens the main page under its policy', LIMIT, async () => {
    // The browser used the URL in before(): its session cookie is a value of its own.
    const [session] = (await browser.context.cookies()).filter((c) => c.name === 'qm_session');
    assert.ok(session, 'the browser holds the session cookie');
    assert.notEqual(session.value, app.secret, 'the cookie is not the login secret');
    assert.equal(session.httpOnly, true);
    assert.equal(session.sameSite, 'Strict');
    assert.equal(session.path, '/');
    // Used once, the URL opens nothing for anyone else.
    const used = await send(app.port, { path: new URL(app.loginUrl).pathname + new URL(app.loginUrl).search });
    assert.equal(used.status, 401);
    assert.equal(used.headers['set-cookie'], undefined);

    // The browser followed the same URL in before().
    assert.equal(mainResponse.status(), 200);
    assert.equal(new URL(page.url()).pathname, '/index.html');
    const policy = (await mainResponse.allHeaders())['content-security-policy'];
    assert.ok(policy, 'the main page carries a content security policy');
    assert.match(policy, /script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+(;|$)/);
    assert.match(policy, /connect-src 'self' http:\/\/127\.0\.0\.1:7523 /);
    assert.match(policy, /default-src 'self' blob:/);

    // The page's modules ran under that policy and drew the frame.
    await page.locator('.sidebar .nav-item').first().waitFor();
    assert.ok(bridge, 'the main page preloads the bridge module');
  });

  test('a page call to a native command returns its JSON; failures reject with their text', LIMIT, async () => {
    const results = await page.evaluate(async (url) => {
      const b = await import(url);
      const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
      return {
        transport: b.transport(),
        window: b.windowLabel(),
        version: await settle(b.invoke('shell:app_version', {})),
        emitted: await settle(b.invoke('e2e_emit', { event: 'nobody-listens', payload: { a: [1, 'two', null] } })),
        unknown: await settle(b.invoke('no_such_command', {})),
        badArgs: await settle(b.invoke('e2e_emit', { payload: 1 })),
      };
    }, bridge);
    assert.equal(results.transport, 'http');
    assert.equal(results.window, 'main');
    assert.deepEqual(results.version, { value: '0.1.349' });
    assert.deepEqual(results.emitted, { value: null });
    assert.deepEqual(results.unknown, { error: 'Command no_such_command not found' });
    assert.equal(typeof results.badArgs.error, 'string');
    assert.match(results.badArgs.error, /event/);
  });

  test('a native event reaches the page and its screen', LIMIT, async () => {
    const received = await page.evaluate(async (url) => {
      const b = await import(url);
      const got = new Promise((resolve) => {
        b.listen('e2e-ping', (e) => resolve(e)).then(() =>
          b.invoke('e2e_emit', { event: 'e2e-ping', payload: { text: 'grüße', n: 7, list: [true, null] } }),
        );
      });
      return got;
    }, bridge);
    assert.deepEqual(received, { event: 'e2e-ping', payload: { text: 'grüße', n: 7, list: [true, null] } });

    await page.evaluate(async (url) => {
      const b = await import(url);
      await b.invoke('e2e_emit', { event: 'service-status-changed', payload: true });
    }, bridge);
    await page.locator('.service-indicator.up', { hasText: 'Service Online' }).waitFor();
  });

  test('a page event emitted by the main window reaches the reminder overlay', LIMIT, async () => {
    const overlay = await browser.context.newPage();
    try {
      await overlay.goto(`${app.origin}/reminder-overlay.html`);
      const overlayBridge = await bridgeUrl(overlay);
      assert.ok(overlayBridge);
      await overlay.evaluate(async (url) => {
        const b = await import(url);
        globalThis.received = new Promise((resolve) => {
          globalThis.ready = b.listen('reminders-sync', (e) => resolve(e));
        });
        await globalThis.ready;
      }, overlayBridge);
      assert.equal(await overlay.evaluate(async (url) => (await import(url)).windowLabel(), overlayBridge), 'reminder-overlay');

      await page.evaluate(async (url) => {
        const b = await import(url);
        await b.emit('reminders-sync', [{ id: 'r1', text: 'Stretch' }]);
      }, bridge);
      assert.deepEqual(await overlay.evaluate(() => globalThis.received), {
        event: 'reminders-sync',
        payload: [{ id: 'r1', text: 'Stretch' }],
      });
    } finally {
      await overlay.close();
    }
  });

  test('shell operations follow the window grants; native commands are open to every window', LIMIT, async () => {
    const overlay = await browser.context.newPage();
    try {
      await overlay.goto(`${app.origin}/prompt-overlay.html`);
      const overlayBridge = await bridgeUrl(overlay);
      const probe = async (target, url, calls) =>
        target.evaluate(
          async ({ url, calls }) => {
            const b = await import(url);
            const out = {};
            for (const [cmd, args] of calls) {
              // Past the authority a call may still fail (an overlay tab that no
              // native command opened has no window to drag); only the refusal counts.
              out[cmd] = await b.invoke(cmd, args).then(
                () => 'allowed',
                (error) => (/not allowed/.test(error) ? 'refused' : 'allowed'),
              );
            }
            return out;
          },
          { url, calls },
        );
      assert.deepEqual(
        await probe(overlay, overlayBridge, [
          ['shell:dialog_open', { options: {} }],
          ['shell:open_url', { path: 'https://example.com/' }],
          ['shell:window_minimize', {}],
          ['shell:window_start_drag', {}],
          ['shell:app_version', {}],
          ['e2e_emit', { event: 'from-overlay', payload: null }],
        ]),
        {
          'shell:dialog_open': 'refused',
          'shell:open_url': 'refused',
          'shell:window_minimize': 'refused',
          'shell:window_start_drag': 'allowed',
          'shell:app_version': 'allowed',
          e2e_emit: 'allowed',
        },
      );
      assert.deepEqual(await probe(page, bridge, [['shell:window_minimize', {}]]), {
        'shell:window_minimize': 'allowed',
      });
    } finally {
      await overlay.close();
    }
  });

  test('in the web view the bridge speaks the script message protocol', LIMIT, async () => {
    // Stands in for the gtk shell: its message handler and the injected window label.
    const webView = await browser.context.newPage();
    await webView.addInitScript(() => {
      window.__QUENMARLE_WINDOW__ = 'reminder-overlay';
      window.posted = [];
      window.webkit = { messageHandlers: { quenmarle: { postMessage: (text) => window.posted.push(text) } } };
    });
    try {
      await webView.goto(`${app.origin}/prompt-overlay.html`);
      const webViewBridge = await bridgeUrl(webView);
      assert.ok(webViewBridge);
      const outcome = await webView.evaluate(async (url) => {
        const b = await import(url);
        const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
        const before = window.posted.length;
        const ok = settle(b.invoke('memory_list', { limit: 5 }));
        const failed = settle(b.invoke('memory_save', {}));
        const calls = window.posted.slice(before).map((text) => JSON.parse(text));
        // Answers may come in any order.
        window.__quenmarle_bridge.reply(calls[1].id, false, 'invalid args `category` for command `memory_save`');
        window.__quenmarle_bridge.reply(calls[0].id, true, { items: [1, 2] });
        window.__quenmarle_bridge.reply(calls[0].id, true, 'a second answer is ignored');
        let seen = null;
        const unlisten = await b.listen('gateway-status-changed', (e) => {
          seen = e;
        });
        window.__quenmarle_bridge.event({ event: 'gateway-status-changed', payload: false });
        unlisten();
        window.__quenmarle_bridge.event({ event: 'gateway-status-changed', payload: true });
        return { transport: b.transport(), calls, ok: await ok, failed: await failed, seen };
      }, webViewBridge);
      assert.equal(outcome.transport, 'gtk');
      assert.equal(outcome.calls.length, 2);
      assert.deepEqual(
        outcome.calls.map(({ cmd, args, window }) => ({ cmd, args, window })),
        [
          { cmd: 'memory_list', args: { limit: 5 }, window: 'reminder-overlay' },
          { cmd: 'memory_save', args: {}, window: 'reminder-overlay' },
        ],
      );
      assert.ok(Number.isInteger(outcome.calls[0].id) && outcome.calls[0].id !== outcome.calls[1].id);
      assert.deepEqual(outcome.ok, { value: { items: [1, 2] } });
      assert.deepEqual(outcome.failed, { error: 'invalid args `category` for command `memory_save`' });
      assert.deepEqual(outcome.seen, { event: 'gateway-status-changed', payload: false });
    } finally {
      await webView.close();
    }
  });

  test('an inline script is blocked by the policy', LIMIT, async () => {
    const outcome = await page.evaluate(() => {
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(script);
      return new Promise((resolve) =>
        // The violation event is queued as a task; one more task lets it arrive.
        setTimeout(() => resolve({ ran: window.__inlineRan === true, violations }), 0),
      );
    });
    assert.equal(outcome.ran, false);
    assert.ok(
      outcome.violations.some((d) => d.startsWith('script-src')),
      `expected a script-src violation, got ${JSON.stringify(outcome.violations)}`,
    );
  });

  test('requests without the secret, with a foreign Host or from another origin are refused', LIMIT, async () => {
    const [session] = (await browser.context.cookies()).filter((c) => c.name === 'qm_session');
    const cookie = `qm_session=${session.value}`;
    const call = JSON.stringify({ id: 1, cmd: 'shell:app_version', args: {}, window: 'main' });
    const json = { 'Content-Type': 'application/json' };
    const cases = [
      { name: 'page without a cookie', status: 401, req: { path: '/index.html' } },
      { name: 'page with a wrong secret', status: 401, req: { path: '/index.html', headers: { Cookie: 'qm_session=wrong' } } },
      { name: 'login with a wrong secret', status: 401, req: { path: '/__bridge/login?secret=wrong' } },
      { name: 'page with the login secret as its cookie', status: 401, req: { path: '/index.html', headers: { Cookie: `qm_session=${app.secret}` } } },
      { name: 'events without a cookie', status: 401, req: { path: '/__bridge/events?window=main' } },
      {
        name: 'call without a cookie',
        status: 401,
        req: { method: 'POST', path: '/__bridge/invoke', headers: { ...json, Origin: app.origin }, body: call },
      },
      { name: 'page under another host name', status: 403, req: { path: '/index.html', headers: { Cookie: cookie, Host: `localhost:${app.port}` } } },
      {
        name: 'call from another origin',
        status: 403,
        req: { method: 'POST', path: '/__bridge/invoke', headers: { ...json, Cookie: cookie, Origin: 'http://127.0.0.1:1' }, body: call },
      },
      {
        name: 'call without an origin',
        status: 403,
        req: { method: 'POST', path: '/__bridge/invoke', headers: { ...json, Cookie: cookie }, body: call },
      },
      {
        name: 'call from no page of ours',
        status: 403,
        req: { method: 'POST', path: '/__bridge/invoke', headers: { ...json, Cookie: cookie, Origin: app.origin }, body: call },
      },
      {
        name: 'call from our page with the right cookie and origin',
        status: 200,
        req: {
          method: 'POST',
          path: '/__bridge/invoke',
          headers: { ...json, Cookie: cookie, Origin: app.origin, Referer: `${app.origin}/index.html` },
          body: call,
        },
      },
    ];
    for (const c of cases) {
      const res = await send(app.port, c.req);
      assert.equal(res.status, c.status, `${c.name}: ${res.status} ${res.body}`);
      if (c.status === 200) assert.deepEqual(JSON.parse(res.body), { ok: true, value: '0.1.349' });
    }

    // A page of another origin on the same machine cannot call the bridge either.
    const stranger = createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><title>stranger</title>');
    });
    await new Promise((resolve) => stranger.listen(0, '127.0.0.1', resolve));
    const other = await browser.context.newPage();
    try {
      await other.goto(`http://127.0.0.1:${stranger.address().port}/`);
      const outcome = await other.evaluate(async ({ origin, body }) => {
        try {
          const res = await fetch(`${origin}/__bridge/invoke`, {
            method: 'POST',
            credentials: 'include',
            headers: { 'Content-Type': 'application/json' },
            body,
          });
          return { status: res.status, text: await res.text() };
        } catch (err) {
          return { refused: String(err) };
        }
      }, { origin: app.origin, body: call });
      assert.ok(outcome.refused, `a foreign page read a bridge answer: ${JSON.stringify(outcome)}`);
    } finally {
      await other.close();
      stranger.closeAllConnections();
      await new Promise((resolve) => stranger.close(resolve));
    }
  });
});

describe('a tab of an earlier run', () => {
  let browser;
  const apps = [];

  after(async () => {
    await browser?.close();
    for (const app of apps) await app.stop();
  });

  test('after the app restarts, the old tab says at once that its session ended; a reload reads how to go on', { ...LIMIT, timeout: 60_000 }, async () => {
    const port = await freePort();
    const first = await startApp({ port });
    apps.push(first);
    browser = await launchBrowser();
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(first.loginUrl);
    await page.locator('.sidebar .nav-item').first().waitFor();
    await first.stop();
    // The same address, as the fixed default port gives it between runs; a new session.
    const second = await startApp({ port });
    apps.push(second);

    // Without a reload: the tab learns it from its broken event stream, not from a guess that
    // the service is down.
    await page.locator('.tab-session-cover h2', { hasText: 'This session has ended' }).waitFor();
    assert.equal(await page.locator('.offline-banner', { hasText: 'Service Unavailable' }).count(), 0);
    await keepShot(page, 'tab-session-ended');

    await page.locator('.tab-session-cover button', { hasText: 'Check again' }).click();
    await page.locator('h1', { hasText: 'This session has ended' }).waitFor();
    const text = await page.locator('main').innerText();
    assert.match(text, /start Quenmarle again from your applications menu, or run\s+dravimor-velmoran-app\s+in a terminal/);
    assert.doesNotMatch(text, /Start menu|\.exe|C:\\/);
    await keepShot(page, 'session-ended');

    // The new run's own address still signs the same browser in.
    await page.goto(second.loginUrl);
    await page.locator('.sidebar .nav-item').first().waitFor();
  });
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// The pid the app logged for the instance its restart started.
function restartedPid(app) {
  const logs = join(app.folders.data, 'DravimorVelmoran', 'logs');
  for (const name of readdirSync(logs).filter((n) => n.startsWith('app'))) {
    const m = /new instance spawned \(PID (\d+)\)/.exec(readFileSync(join(logs, name), 'utf8'));
    if (m) return Number(m[1]);
  }
  return null;
}

describe('a restart asked for in a tab', { skip: skip ?? false }, () => {
  let app;
  let browser;
  let next = null;

  after(async () => {
    await browser?.close();
    // The new instance is not the harness's child: it is ended here, by its logged pid.
    if (next && alive(next)) {
      process.kill(next, 'SIGTERM');
      for (let i = 0; i < 100 && alive(next); i++) await sleep(100);
      if (alive(next)) process.kill(next, 'SIGKILL');
    }
    await app?.stop();
  });

  test('brings that tab back, signed in to the new instance, with a sign-in nobody can use again', { timeout: 90_000 }, async () => {
    app = await startApp({ port: await freePort() });
    browser = await launchBrowser();
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(app.loginUrl);
    await page.locator('.sidebar .nav-item').first().waitFor();
    const [before] = (await browser.context.cookies()).filter((c) => c.name === 'qm_session');
    const logins = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/__bridge/login') logins.push(r.url());
    });

    // As the Models screen's restart does; the answer may never come, as the instance ends.
    const bridge = await moduleUrl(page, 'bridge');
    await page.evaluate((url) => {
      import(url).then((b) => b.invoke('restart_app', {}).catch(() => {}));
    }, bridge);
    await page.locator('.tab-session-cover h2', { hasText: 'Quenmarle is restarting' }).waitFor();
    await keepShot(page, 'tab-restarting');
    await app.exited;

    await page.locator('.sidebar .nav-item').first().waitFor({ timeout: 60_000 });
    next = restartedPid(app);
    assert.ok(next && alive(next), 'the new instance runs');
    assert.equal(new URL(page.url()).pathname, '/index.html');
    assert.equal(logins.length, 1, logins.join('\n'));
    const [after] = (await browser.context.cookies()).filter((c) => c.name === 'qm_session');
    assert.notEqual(after.value, before.value, 'a session of the new instance');
    assert.notEqual(after.value, new URL(logins[0]).searchParams.get('secret'), 'the cookie is not the secret');
    const version = await pageInvoke(page, 'shell:app_version');
    assert.deepEqual(version, { value: '0.1.349' });
    // The handed-over sign-in was used once: it opens nothing now.
    const again = await send(app.port, { path: new URL(logins[0]).pathname + new URL(logins[0]).search });
    assert.equal(again.status, 401);
    await keepShot(page, 'tab-restarted');
  });
});

describe('a browser tab as the only window', { skip: skip ?? false }, () => {
  let ctx;

  before(async () => {
    ctx = await openApp();
    await ctx.page.setViewportSize({ width: 1280, height: 800 });
  }, { timeout: 90_000 });

  after(async () => {
    await ctx?.browser.close();
    await ctx?.app.stop();
  });

  test('an export of the activity log arrives as a download of the browser', { timeout: 60_000 }, async () => {
    const { page, service } = ctx;
    await service.authorize('agent-e2e', 'ls downloads');
    await page.locator('.nav-item[data-screen="logs"]').click();
    await page.locator('.log-row').first().waitFor();
    const downloaded = page.waitForEvent('download');
    await page.locator('button', { hasText: 'Export JSON' }).click();
    const download = await downloaded;
    assert.match(download.suggestedFilename(), /^velmoran-audit-\d+\.json$/);
    const entries = JSON.parse(readFileSync(await download.path(), 'utf8'));
    assert.ok(entries.some((e) => e.subject === 'agent-e2e'), JSON.stringify(entries).slice(0, 400));
    await page.locator('.success-banner', { hasText: `Downloaded ${download.suggestedFilename()}` }).waitFor();
    // The app's copy left with the download.
    const staged = join(ctx.app.folders.data, 'dravimor-velmoran', 'browser-downloads');
    assert.deepEqual(readdirSync(staged), []);
    await keepShot(page, 'tab-export-downloaded');
  });

  test('a link the app opens arrives in a new tab', { timeout: 30_000 }, async () => {
    const { page, browser } = ctx;
    const site = createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><title>linked</title>');
    });
    await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
    try {
      const link = `http://127.0.0.1:${site.address().port}/dashboard`;
      const opened = browser.context.waitForEvent('page');
      const bridge = await moduleUrl(page, 'bridge');
      await page.evaluate(({ url, link }) => import(url).then((b) => b.openUrl(link)), { url: bridge, link });
      const tab = await opened;
      await tab.waitForURL(link);
      assert.equal(await tab.title(), 'linked');
      await tab.close();
    } finally {
      site.closeAllConnections();
      await new Promise((resolve) => site.close(resolve));
    }
  });

  test('Quit ends the app and its service, and the tab says so', { timeout: 60_000 }, async () => {
    const { page, app } = ctx;
    const url = (await pageInvoke(page, 'get_velmoran_config')).value.url;
    const servicePort = Number(new URL(url).port);
    assert.ok(await listening(servicePort));
    page.once('dialog', (d) => d.accept());
    await page.locator('.titlebar-quit', { hasText: 'Quit Quenmarle' }).click();
    await page.locator('.tab-session-cover h2', { hasText: 'Quenmarle has quit' }).waitFor();
    const { code } = await app.exited;
    assert.equal(code, 0);
    assert.equal(await listening(servicePort), false, 'the service ended with the app');
    await keepShot(page, 'tab-quit');
  });
});
