// The desktop application's browser backend in real Chromium: its pages, their
// policy, the page-side bridge, and the refusal of strangers.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, describe, test } from 'node:test';
import { appSkipReason, startApp } from '../lib/app.mjs';
import { browserSkipReason, launchBrowser } from '../lib/browser.mjs';
import { send } from '../lib/http.mjs';
import { freePort, keepShot } from '../lib/page.mjs';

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
        name: 'call with the right cookie and origin',
        status: 200,
        req: { method: 'POST', path: '/__bridge/invoke', headers: { ...json, Cookie: cookie, Origin: app.origin }, body: call },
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

  test('after the app restarts, reloading the old tab reads that the session ended and how to go on', { ...LIMIT, timeout: 60_000 }, async () => {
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

    const reloaded = await page.reload();
    assert.equal(reloaded.status(), 401);
    assert.equal(await page.locator('h1').textContent(), 'This session has ended');
    const text = await page.locator('main').innerText();
    assert.match(text, /start Quenmarle again from your applications menu, or run\s+dravimor-velmoran-app\s+in a terminal/);
    assert.doesNotMatch(text, /Start menu|\.exe|C:\\/);
    await keepShot(page, 'session-ended');

    // The new run's own address still signs the same browser in.
    await page.goto(second.loginUrl);
    await page.locator('.sidebar .nav-item').first().waitFor();
  });
});
