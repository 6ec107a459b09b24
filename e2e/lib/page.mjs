// Helpers for tests that drive the app's pages: importing the page's own modules, calling
// native commands from the page, and keeping screenshots.
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// The bridge and the service client are entry chunks of their own; importing one again from
// the page gives the instance that the page itself uses.
export async function moduleUrl(page, name) {
  return page.evaluate((name) => {
    const link = [...document.querySelectorAll('link[rel="modulepreload"], script[type="module"]')].find((l) =>
      new RegExp(`/assets/${name}-[^/]+\\.js$`).test(new URL(l.href ?? l.src).pathname),
    );
    return link ? link.href ?? link.src : null;
  }, name);
}

// Calls a native command through the page's bridge; resolves {value} or {error}.
export async function pageInvoke(page, cmd, args = {}) {
  const url = await moduleUrl(page, 'bridge');
  return page.evaluate(
    async ({ url, cmd, args }) => {
      const b = await import(url);
      return b.invoke(cmd, args).then(
        (value) => ({ value }),
        (error) => ({ error: String(error) }),
      );
    },
    { url, cmd, args },
  );
}

export function screenshotDir() {
  const dir = join(process.env.QM_BUILD_DIR ?? tmpdir(), 'screenshots');
  mkdirSync(dir, { recursive: true });
  return dir;
}

export async function screenshot(page, name) {
  await page.screenshot({ path: join(screenshotDir(), `${name}.png`) });
}

// A TCP port that was free a moment ago.
export async function freePort() {
  const { createServer } = await import('node:net');
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Screenshots of the overlays and approval screens, kept in <build>/e2e-shots.
export async function keepShot(page, name) {
  const dir = join(process.env.QM_BUILD_DIR ?? tmpdir(), 'e2e-shots');
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`) });
}

// Whether something accepts connections on 127.0.0.1:`port` right now.
export async function listening(port) {
  const { connect } = await import('node:net');
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// Polls `check` until it gives a value (returned); fails naming `what` after `timeoutMs`.
export async function until(what, check, timeoutMs = 30_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
