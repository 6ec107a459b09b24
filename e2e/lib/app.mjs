// Starts the desktop application in its browser backend with throw-away folders and
// hands back its address and login secret.
import { spawn } from 'node:child_process';
import { cpSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { freePort } from './page.mjs';

// The app's own log so far, every day's file, under the data folder `data`.
export function appLog(data) {
  const logs = join(data, 'DravimorVelmoran', 'logs');
  if (!existsSync(logs)) return '';
  return readdirSync(logs)
    .filter((n) => n.startsWith('app'))
    .map((n) => readFileSync(join(logs, n), 'utf8'))
    .join('');
}

// Why the app tests cannot run here, or null when they can.
export function appSkipReason() {
  const bin = process.env.APP_BIN;
  if (!bin) return 'APP_BIN is not set: build dravimor-velmoran-app and set APP_BIN to its absolute path';
  if (!existsSync(bin)) return `APP_BIN=${bin} does not exist: build dravimor-velmoran-app first`;
  return null;
}

// How long the app may take to print its address; a hung start fails the test instead of
// hanging the run.
const START_TIMEOUT_MS = 60_000;

const REPO = join(dirname(fileURLToPath(import.meta.url)), '..', '..');

// What a finished setup leaves behind, without running it: the accepted agreement, the setup
// marker, the staged plugin and, unless a test installed the stand-in itself, an inert agent
// program (it fails every call, as if no agent were there). The window then opens ready, as
// on every start after the first.
export function writeFinishedSetup(dataHome) {
  const appData = join(dataHome, 'dravimor-velmoran');
  mkdirSync(appData, { recursive: true });
  writeFileSync(join(appData, 'eula_accepted'), '1.0');
  writeFileSync(join(appData, 'setup_complete'), '1');
  const agentHome = join(dataHome, 'DravimorVelmoran', 'dravimor');
  const modules = join(agentHome, 'cli', 'node_modules');
  if (!existsSync(join(modules, 'dravimor'))) {
    mkdirSync(join(modules, 'dravimor'), { recursive: true });
    mkdirSync(join(modules, '.bin'), { recursive: true });
    writeFileSync(join(modules, 'dravimor', 'dravimor.mjs'), '#!/usr/bin/env node\nprocess.exit(1);\n', { mode: 0o755 });
    symlinkSync(join('..', 'dravimor', 'dravimor.mjs'), join(modules, '.bin', 'dravimor'));
  }
  // Staged in the app's data folder, where the agent cannot reach it.
  const plugin = join(appData, 'agent-plugins', 'dravimor-velmoran');
  if (!existsSync(join(plugin, 'dist', 'index.js'))) {
    for (const item of ['dist', 'dravimor.plugin.json', 'package.json']) {
      cpSync(join(REPO, 'plugin', item), join(plugin, item), { recursive: true });
    }
  }
}

// Throw-away folders for one app run under a new temporary root named by `prefix` (home,
// data, config, cache, state, runtime and the `extra` names), and the environment that gives
// the app those folders as its home and XDG folders.
export function throwAwayHome(prefix, extra = []) {
  const root = mkdtempSync(join(tmpdir(), prefix));
  const folders = {};
  for (const name of ['home', 'data', 'config', 'cache', 'state', 'runtime', ...extra]) {
    folders[name] = join(root, name);
    mkdirSync(folders[name], { mode: 0o700 });
  }
  const env = {
    HOME: folders.home,
    XDG_DATA_HOME: folders.data,
    XDG_CONFIG_HOME: folders.config,
    XDG_CACHE_HOME: folders.cache,
    XDG_STATE_HOME: folders.state,
    XDG_RUNTIME_DIR: folders.runtime,
  };
  return { root, folders, env };
}

// `port`: the browser backend's port; by default any free one, so that several apps (and
// parallel runs) never meet on the fixed default. `env`: variables added to the app's
// environment (and so to its children's). `startupTask`: let the app run its start-up task
// (service, rules, gateway, "backend-ready"); off by default so that a test drives those
// itself. The service and gateway ports are free ones unless `env` names them: the start-up
// task clears whatever listens on them. `firstRun`: start on an empty home, where the app
// asks for the agreement and runs setup; otherwise setup counts as done.
export async function startApp({
  port = 0,
  env: extraEnv = {},
  startupTask = false,
  firstRun = false,
} = {}) {
  const { root, folders, env: homeEnv } = throwAwayHome('qm-e2e-app-');
  if (!firstRun) writeFinishedSetup(extraEnv.XDG_DATA_HOME ?? folders.data);
  const env = {
    ...process.env,
    ...homeEnv,
    QUENMARLE_BACKEND: 'browser',
    QUENMARLE_BROWSER_PORT: String(port),
    QUENMARLE_E2E: '1',
    QUENMARLE_E2E_SKIP_STARTUP_TASK: startupTask ? '0' : '1',
    VELMORAN_PORT: String(await freePort()),
    QUENMARLE_GATEWAY_PORT: String(await freePort()),
    ...extraEnv,
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;

  // A process group of its own, so that stopping it also stops its children.
  const child = spawn(process.env.APP_BIN, ['--backend=browser'], {
    env,
    cwd: folders.home,
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr = (stderr + chunk.toString()).slice(-8000);
  });
  // A spawn failure ('error') ends the wait too. Not 'close': children of the app may hold
  // its output open after it is gone.
  const exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => resolve({ code, signal }));
    child.once('error', (err) => resolve({ code: null, signal: null, err }));
  });
  const killGroup = (signal) => {
    try {
      process.kill(-child.pid, signal);
    } catch {}
  };

  // Windows the app opens after start-up (the overlays): label -> {url, visible}. In the
  // browser backend such a window is its page, which the test opens itself.
  const windows = new Map();
  const windowWaiters = new Set();
  // Printed once the pages are served and the bridge listens: the app is ready.
  const lines = createInterface({ input: child.stdout });
  lines.on('line', (line) => {
    const shown = /^QUENMARLE_WINDOW=(\S+) (\S+)$/.exec(line.trim());
    const hidden = /^QUENMARLE_WINDOW_HIDDEN=(\S+)$/.exec(line.trim());
    if (shown) windows.set(shown[1], { url: shown[2], visible: true });
    if (hidden && windows.has(hidden[1])) windows.get(hidden[1]).visible = false;
    if (shown || hidden) for (const check of windowWaiters) check();
  });
  let timer;
  const loginUrl = await new Promise((resolve, reject) => {
    lines.on('line', (line) => {
      const m = /^QUENMARLE_URL=(\S+)$/.exec(line.trim());
      if (m) resolve(m[1]);
    });
    exited.then(({ code, signal, err }) =>
      reject(
        new Error(
          err
            ? `the app could not be started: ${err.message}`
            : `the app exited (code ${code}, signal ${signal}) before printing QUENMARLE_URL:\n${stderr}`,
        ),
      ),
    );
    timer = setTimeout(
      () => reject(new Error(`the app printed no QUENMARLE_URL within ${START_TIMEOUT_MS} ms:\n${stderr}`)),
      START_TIMEOUT_MS,
    );
  })
    .catch(async (err) => {
      if (child.pid !== undefined && child.exitCode === null && child.signalCode === null) {
        killGroup('SIGKILL');
        await exited;
      }
      rmSync(root, { recursive: true, force: true });
      throw err;
    })
    .finally(() => clearTimeout(timer));

  const url = new URL(loginUrl);
  const app = {
    pid: child.pid,
    loginUrl,
    origin: url.origin,
    host: url.host,
    port: Number(url.port),
    secret: url.searchParams.get('secret'),
    folders,
    stderr: () => stderr,
    // Resolves with {code, signal} once the app's own process has ended.
    exited,
    // The state of a window opened after start-up, or undefined.
    window: (label) => windows.get(label),
    // Resolves with the page URL once the window `label` is shown (again).
    waitForWindow(label, { timeout = 30_000 } = {}) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const w = windows.get(label);
          if (!w?.visible) return;
          windowWaiters.delete(check);
          clearTimeout(timer);
          resolve(w.url);
        };
        const timer = setTimeout(() => {
          windowWaiters.delete(check);
          reject(new Error(`the app showed no window ${label} within ${timeout} ms`));
        }, timeout);
        windowWaiters.add(check);
        check();
      });
    },
    // `keepFolders`: leave the folders (logs) for the test to read; a later stop removes them.
    async stop({ keepFolders = false } = {}) {
      if (child.exitCode === null && child.signalCode === null) {
        killGroup('SIGTERM');
        const killer = setTimeout(() => killGroup('SIGKILL'), 5000);
        await exited;
        clearTimeout(killer);
      }
      if (!keepFolders) rmSync(root, { recursive: true, force: true });
    },
  };
  return app;
}
