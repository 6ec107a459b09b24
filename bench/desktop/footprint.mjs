// The desktop application's footprint, run by hand (see run_footprint.sh, which provides the
// X display): memory (RSS and PSS from smaps_rollup) and CPU time of the app and every
// process it owns, with the stand-in agent platform's gateway running, on a home just set up
// (the tray notice not yet seen), along a new user's path in the GTK backend: the first start
// (Chat), every main screen, the first close (the notice), shown again, hidden again after a
// later close, the approval overlay open while the main window is in the tray; and in the
// browser backend (the app alone, no tab). The show time is taken over several hide/show
// cycles, with where it went (the app's log of each page's start): from the tray's Show, from
// the same with the tray menu opened a moment before (through the session bus, as a tray host
// asks the menu before it shows it), and from a second start. Prints a table; measures, asserts
// nothing.
//
// Settings (environment): FOOTPRINT_SETTLE_S (before each window, default 20),
// FOOTPRINT_WINDOW_S (the CPU window, default 60), FOOTPRINT_SCREEN_S (on each screen before
// its memory is read, default 10), FOOTPRINT_SHOWS (hide/show cycles, default 5),
// FOOTPRINT_BACKENDS (default "setup,gtk,browser": the first run through setup, the GTK
// path on a home set up beforehand, the browser backend; "show" times only hide/show cycles), FOOTPRINT_RUNS (whole runs, default 1; the table
// shows each figure's median); FOOTPRINT_TOUCH_MS (how long before Show the tray menu is
// opened, default 500); FOOTPRINT_LOG (a file the show-only path copies the app's log to); APP_BIN
// and X11_PROBE name other builds of the app and of the window probe.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { STANDIN_DIR, installStandIn, writeAgentConfig, writeServiceConfig } from '../../e2e/lib/agent.mjs';
import { throwAwayHome, writeFinishedSetup } from '../../e2e/lib/app.mjs';
import { freePort } from '../../e2e/lib/page.mjs';

const REPO = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const BUILD = process.env.QM_BUILD_DIR ?? join(REPO, 'build');
const APP = process.env.APP_BIN ?? join(BUILD, 'desktop', 'dravimor-velmoran-app');
const X11 = process.env.X11_PROBE ?? join(BUILD, 'desktop', 'tests', 'x11_probe');
const SETTLE_S = Number(process.env.FOOTPRINT_SETTLE_S ?? 20);
const WINDOW_S = Number(process.env.FOOTPRINT_WINDOW_S ?? 60);
const BACKENDS = (process.env.FOOTPRINT_BACKENDS ?? 'setup,gtk,browser').split(',');
const SCREEN_S = Number(process.env.FOOTPRINT_SCREEN_S ?? 10);
const SHOWS = Math.max(1, Number(process.env.FOOTPRINT_SHOWS ?? 5));
const RUNS = Math.max(1, Number(process.env.FOOTPRINT_RUNS ?? 1));
const TICKS = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, check, ms = 60_000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function read(path) {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return null;
  }
}

function children(pid) {
  const out = [];
  for (const tid of readdirSync(`/proc/${pid}/task`, { withFileTypes: false }).filter(Boolean)) {
    const list = read(`/proc/${pid}/task/${tid}/children`);
    if (list) out.push(...list.trim().split(/\s+/).filter(Boolean).map(Number));
  }
  return out;
}

function tree(root) {
  const all = [];
  const queue = [root];
  while (queue.length) {
    const pid = queue.shift();
    if (!existsSync(`/proc/${pid}`)) continue;
    all.push(pid);
    try {
      queue.push(...children(pid));
    } catch {
      // Gone meanwhile.
    }
  }
  return all;
}

// Which row a process counts in: the gateway is everything under its sandbox.
function classify(pid, root, parentOf) {
  if (pid === root) return 'app';
  for (let p = pid; p && p !== root; p = parentOf.get(p)) {
    const comm = (read(`/proc/${p}/comm`) ?? '').trim();
    if (comm === 'bwrap') return 'gateway';
  }
  const comm = (read(`/proc/${pid}/comm`) ?? '').trim();
  if (comm.startsWith('WebKitWebProces')) return 'WebKitWebProcess';
  if (comm.startsWith('WebKitNetwork')) return 'WebKitNetworkProcess';
  if (comm.startsWith('velmoran')) return 'service';
  if (comm.startsWith('dravimor-velmor')) return 'window process';
  return `other (${comm})`;
}

function snapshot(root) {
  const pids = tree(root);
  const parentOf = new Map();
  for (const pid of pids) {
    const stat = read(`/proc/${pid}/stat`);
    if (stat) parentOf.set(pid, Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
  }
  const procs = new Map();
  for (const pid of pids) {
    const stat = read(`/proc/${pid}/stat`);
    const rollup = read(`/proc/${pid}/smaps_rollup`);
    if (!stat) continue;
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(rollup ?? '')?.[1] ?? 0);
    procs.set(pid, {
      row: classify(pid, root, parentOf),
      start: f[19],
      cpu: Number(f[11]) + Number(f[12]),
      rss: kb('Rss'),
      pss: kb('Pss'),
    });
  }
  return procs;
}

function logLines(data) {
  const dir = join(data, 'DravimorVelmoran', 'logs');
  let n = 0;
  for (const name of existsSync(dir) ? readdirSync(dir) : []) {
    if (name.startsWith('app')) n += (read(join(dir, name)) ?? '').split('\n').length - 1;
  }
  return n;
}

function appLog(data) {
  const dir = join(data, 'DravimorVelmoran', 'logs');
  return (existsSync(dir) ? readdirSync(dir) : [])
    .filter((name) => name.startsWith('app'))
    .sort()
    .map((name) => read(join(dir, name)) ?? '')
    .join('');
}

// One state: memory at the end of the window, CPU over it, the app log's lines a minute.
async function measure(state, root, data, { settleS = SETTLE_S, windowS = WINDOW_S } = {}) {
  await sleep(settleS * 1000);
  const before = snapshot(root);
  const lines0 = logLines(data);
  await sleep(windowS * 1000);
  const after = snapshot(root);
  const lines1 = logLines(data);
  const rows = new Map();
  for (const [pid, p] of after) {
    const earlier = before.get(pid);
    const cpu = earlier && earlier.start === p.start ? p.cpu - earlier.cpu : p.cpu;
    const r = rows.get(p.row) ?? { n: 0, rss: 0, pss: 0, cpu: 0 };
    rows.set(p.row, { n: r.n + 1, rss: r.rss + p.rss, pss: r.pss + p.pss, cpu: r.cpu + cpu });
  }
  return { state, rows, windowS, logPerMin: windowS ? ((lines1 - lines0) * 60) / windowS : NaN };
}

function print(results) {
  const mb = (kb) => (kb / 1024).toFixed(1);
  const head = ['state', 'process', 'n', 'RSS MB', 'PSS MB', 'CPU %'];
  const table = [head];
  for (const { state, rows, logPerMin, extra, windowS, brief } of results) {
    const pct = (ticks) => (windowS ? ((100 * ticks) / TICKS / windowS).toFixed(2) : '-');
    let ownPss = 0;
    let ownCpu = 0;
    let appServiceCpu = 0;
    for (const [row, r] of [...rows].sort()) {
      if (!brief || row === 'WebKitWebProcess') table.push([state, row, String(r.n), mb(r.rss), mb(r.pss), pct(r.cpu)]);
      if (row === 'app' || row === 'window process' || row.startsWith('WebKit')) ownPss += r.pss;
      if (row !== 'gateway') ownCpu += r.cpu;
      if (row === 'app' || row === 'service') appServiceCpu += r.cpu;
    }
    if (rows.size) table.push([state, '= app + window + WebKit', '', '', mb(ownPss), '']);
    if (!brief) {
      table.push([state, '= app + service CPU', '', '', '', pct(appServiceCpu)]);
      table.push([state, '= all but gateway CPU', '', '', '', pct(ownCpu)]);
      if (windowS) table.push([state, 'app log lines/min', '', '', '', logPerMin.toFixed(1)]);
    }
    for (const [k, v] of Object.entries(extra ?? {})) table.push([state, k, '', '', '', v]);
  }
  const widths = head.map((_, i) => Math.max(...table.map((r) => r[i].length)));
  for (const r of table) console.log(r.map((c, i) => (i < 2 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join('  '));
}

function x11(...args) {
  return new Promise((resolve) => {
    const p = spawn(X11, args, { stdio: 'ignore' });
    p.on('exit', (code) => resolve(code === 0));
  });
}

function overlayListed() {
  try {
    return /Approval/.test(execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' }));
  } catch {
    return false;
  }
}

async function setUp({ noticeSeen = false, setupDone = true } = {}) {
  const { root, folders, env: homeEnv } = throwAwayHome('qm-footprint-', ['outside']);
  const servicePort = await freePort();
  const gatewayPort = await freePort();
  writeServiceConfig(folders.data, { port: servicePort, promptTimeoutSecs: 600 });
  if (setupDone) {
    installStandIn(folders.data);
    writeAgentConfig(folders.data, 'footprint-gateway-token');
    writeFinishedSetup(folders.data);
  }
  if (noticeSeen) writeFileSync(join(folders.data, 'dravimor-velmoran', 'background_notice_shown'), 'shown');
  const env = {
    ...process.env,
    ...homeEnv,
    VELMORAN_PORT: String(servicePort),
    QUENMARLE_GATEWAY_PORT: String(gatewayPort),
    QUENMARLE_BROWSER_PORT: '0',
  };
  return { root, folders, env, servicePort, gatewayPort };
}

async function gatewayUp(port) {
  try {
    return (await fetch(`http://127.0.0.1:${port}/health`)).ok;
  } catch {
    return false;
  }
}

function startApp(backend, env) {
  const child = spawn(APP, [`--backend=${backend}`], { env, detached: true, stdio: 'ignore' });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return {
    pid: child.pid,
    async stop() {
      try {
        process.kill(child.pid, 'SIGTERM');
      } catch {}
      const killer = setTimeout(() => {
        try {
          process.kill(-child.pid, 'SIGKILL');
        } catch {}
      }, 10_000);
      await exited;
      clearTimeout(killer);
    },
  };
}

// The agent runs a command outside its workspace that a rule makes a prompt.
async function raisePrompt(set) {
  const admin = JSON.parse(readFileSync(join(set.folders.data, 'dravimor-velmoran', 'config.json'), 'utf8')).token;
  const rule = await fetch(`http://127.0.0.1:${set.servicePort}/api/rules`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${admin}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ effect: 'prompt', action_type: 'exec', precedence: 900, notes: 'footprint' }),
  });
  if (rule.status !== 201) throw new Error(`rule: ${rule.status}`);
  const { GatewayClient } = await import(join(STANDIN_DIR, 'testing', 'client.js'));
  const agent = new GatewayClient(`ws://127.0.0.1:${set.gatewayPort}/ws`);
  await agent.open();
  const connected = await agent.connect({ token: 'footprint-gateway-token' });
  if (!connected.ok) throw new Error(`gateway connect: ${JSON.stringify(connected.error)}`);
  const startedAt = Date.now();
  agent.runTool('exec', { command: 'touch footprint-marker', cwd: set.folders.outside }).catch(() => {});
  return { agent, startedAt };
}

// The main window's sidebar at its default size, as a user clicks it (window coordinates):
// the screens in their order, the folded Advanced group's toggle below them, and its four
// screens once unfolded (the sidebar then scrolls them into sight).
const SIDEBAR_X = 100;
const ITEM_Y = 116;
const ITEM_STEP = 39;
const SCREENS = ['chat', 'dashboard', 'presets', 'folders', 'permissions', 'logs', 'secrets', 'security-audit', 'models', 'channels', 'memory', 'reminders'];
const ADVANCED_TOGGLE_Y = 587;
const ADVANCED = ['services', 'diagnostics', 'identity', 'legal'];
const ADVANCED_Y = 461;
const ADVANCED_OPEN_TOGGLE_Y = 427;
const SHOTS = process.env.FOOTPRINT_SHOTS;

async function click(y) {
  const ok = await x11('click', 'Quenmarle', String(SIDEBAR_X), String(y));
  // Away from the sidebar, where nothing is drawn hovered.
  await x11('point', 'Quenmarle', '700', '20');
  return ok;
}

async function goTo(screen) {
  const main = SCREENS.indexOf(screen);
  if (main >= 0) return click(ITEM_Y + main * ITEM_STEP);
  return click(ADVANCED_Y + ADVANCED.indexOf(screen) * ITEM_STEP);
}

async function shot(name) {
  if (SHOTS) await x11('screenshot', join(SHOTS, `${name}.png`));
}

// The web engines the app runs now (a window process with no page may run ahead).
function webProcesses(root) {
  return [...snapshot(root).values()].filter((p) => p.row.startsWith('WebKit')).length;
}

// The phases of the last page start the app logged after `from` characters of its log.
function lastBoot(data, from) {
  const text = appLog(data).slice(from);
  const all = [...text.matchAll(/page \d+ started: window process (-?\d+) ms(?: \([a-z ]+\))?, first file asked after (-?\d+) ms, first command after (-?\d+) ms/g)];
  const m = all.at(-1);
  return m ? { process: Number(m[1]), firstFile: Number(m[2]), firstCommand: Number(m[3]) } : null;
}

// Hides the main window and waits until its page and web engine are given back.
async function hideAndRelease(root) {
  if (!(await x11('close', 'Quenmarle')) || !(await x11('wait-mapped', 'Quenmarle', '0'))) {
    throw new Error('the main window did not hide');
  }
  await until('the page given back', () => webProcesses(root) === 0, 30_000).catch(() => {});
}

// Asks the running app to show its main window as the tray's Show does (its activation
// socket, what a second start writes to).
function askShow(set) {
  return new Promise((resolve, reject) => {
    const socket = connect(join(set.folders.data, 'dravimor-velmoran', 'velmoran.sock'));
    socket.once('error', reject);
    socket.once('connect', () => socket.end('show\n', resolve));
  });
}

// Opens the tray menu as a tray host does: it asks the app's menu before it shows it. False
// without a session bus or the app's menu on it.
function openTrayMenu(set, pid) {
  const call = (dest, path, method, ...args) =>
    execFileSync('dbus-send', ['--session', '--print-reply', '--reply-timeout=2000', `--dest=${dest}`, path, method, ...args], {
      env: set.env,
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
    });
  const bus = ['org.freedesktop.DBus', '/org/freedesktop/DBus'];
  let names = [];
  try {
    names = [...call(...bus, 'org.freedesktop.DBus.ListNames').matchAll(/string "(:[^"]+)"/g)].map((m) => m[1]);
  } catch {
    return false;
  }
  // The app may hold more than one connection; the tray's is the one with the menu.
  for (const name of names) {
    try {
      const owner = /uint32 (\d+)/.exec(call(...bus, 'org.freedesktop.DBus.GetConnectionUnixProcessID', `string:${name}`));
      if (Number(owner?.[1]) !== pid) continue;
      call(name, '/org/ayatana/NotificationItem/quenmarle/Menu', 'com.canonical.dbusmenu.AboutToShow', 'int32:0');
      return true;
    } catch {
      // Gone, or not the tray's connection.
    }
  }
  return false;
}

// How a show comes: the tray's Show, the same after the tray menu was opened TOUCH_MS before
// (a user's hand on its way to Show), or a second start.
const TOUCH_MS = Number(process.env.FOOTPRINT_TOUCH_MS ?? 500);
const HOW = { tray: 'tray', menu: `tray, menu opened ${TOUCH_MS} ms before Show`, second: 'second start' };

// Shows the main window; the time from the show until it is drawn, and where it went.
async function showTimed(set, how, pid) {
  const from = appLog(set.folders.data).length;
  if (how === 'menu') {
    if (!openTrayMenu(set, pid)) throw new Error('the tray menu could not be opened (no session bus?)');
    await sleep(TOUCH_MS);
  }
  const t0 = Date.now();
  if (how !== 'second') {
    await askShow(set);
  } else {
    execFileSync(APP, ['--backend=gtk'], { env: set.env, stdio: 'ignore' });
  }
  const askedMs = Date.now() - t0;
  const shown = await x11('painted', 'Quenmarle');
  const drawnMs = Date.now() - t0;
  if (!shown) throw new Error('the main window did not come back');
  await until('the page started', () => lastBoot(set.folders.data, from), 10_000).catch(() => {});
  return { drawnMs, askedMs, boot: lastBoot(set.folders.data, from) };
}

// Hide/show cycles, from the tray and by a second start: how long a show takes, and where the
// time went.
async function showCycles(set, app, results, state) {
  const hows = process.env.DBUS_SESSION_BUS_ADDRESS ? ['tray', 'menu', 'second'] : ['tray', 'second'];
  for (const how of hows) {
    const cycles = [];
    for (let i = 0; i < SHOWS; i++) {
      await hideAndRelease(app.pid);
      await sleep(2000);
      cycles.push(await showTimed(set, how, app.pid));
      await sleep(3000);
    }
    const med = (f) => String(median(cycles.map(f).filter((v) => Number.isFinite(v))));
    const extra = { 'drawn after (ms)': med((c) => c.drawnMs) };
    if (how === 'second') extra['second start returned (ms)'] = med((c) => c.askedMs);
    Object.assign(extra, {
      'window process up (ms)': med((c) => c.boot?.process),
      'first file asked (ms)': med((c) => c.boot?.firstFile),
      'first command (ms)': med((c) => c.boot?.firstCommand),
    });
    results.push({
      state: `${state}, ${HOW[how]} (median of ${SHOWS})`,
      rows: new Map(),
      windowS: 0,
      brief: true,
      extra,
    });
  }
}

// Only the show time, on a home set up beforehand.
async function show(results) {
  const set = await setUp({ noticeSeen: true });
  const app = startApp('gtk', set.env);
  try {
    if (!(await x11('painted', 'Quenmarle'))) throw new Error('the main window was not drawn');
    await until('the gateway', () => gatewayUp(set.gatewayPort), 120_000);
    await showCycles(set, app, results, 'gtk show only');
  } finally {
    await app.stop();
    if (process.env.FOOTPRINT_LOG) writeFileSync(process.env.FOOTPRINT_LOG, appLog(set.folders.data));
    rmSync(set.root, { recursive: true, force: true });
  }
}

// A new user's first run: the agreement and the setup wizard clicked through in the window
// (the real setup installs the stand-in), then the dashboard it opens on.
async function gtkSetup(results) {
  const set = await setUp({ setupDone: false });
  const app = startApp('gtk', set.env);
  const click = (x, y) => x11('click', 'Quenmarle', String(x), String(y));
  try {
    if (!(await x11('wait-mapped', 'Quenmarle', '1')) || !(await x11('painted', 'Quenmarle'))) {
      throw new Error('the main window was not drawn');
    }
    await sleep(2000);
    await click(231, 531); // "I have read and accept"
    await sleep(500);
    await click(540, 582); // "I Accept — Continue"
    await sleep(3000);
    await x11('scroll', 'Quenmarle', '540', '400', '10');
    await sleep(1000);
    await click(537, 559); // "Start Setup"
    const done = join(set.folders.data, 'dravimor-velmoran', 'setup_complete');
    await until('the setup', () => existsSync(done), 300_000);
    await sleep(3000);
    await x11('scroll', 'Quenmarle', '540', '400', '10');
    await sleep(1000);
    await click(540, 451); // "Open Quenmarle Dashboard"
    await shot('after-setup');
    results.push(await measure('gtk after setup (Dashboard)', app.pid, set.folders.data));
    await shot('after-setup-measured');
  } finally {
    await app.stop();
    rmSync(set.root, { recursive: true, force: true });
  }
}

async function gtk(results) {
  const set = await setUp();
  const app = startApp('gtk', set.env);
  try {
    const t0 = Date.now();
    if (!(await x11('wait-mapped', 'Quenmarle', '1')) || !(await x11('painted', 'Quenmarle'))) {
      throw new Error('the main window was not drawn');
    }
    const firstDrawnMs = Date.now() - t0;
    await until('the gateway', () => gatewayUp(set.gatewayPort), 120_000);
    const first = await measure('gtk first start (Chat)', app.pid, set.folders.data);
    first.extra = { 'drawn after start (ms)': String(firstDrawnMs) };
    results.push(first);

    // Every main screen, as a new user looks around; then back on Chat.
    const visit = async (screen) => {
      if (!(await goTo(screen))) throw new Error(`cannot open ${screen}`);
      const on = await measure(`gtk screen ${screen}`, app.pid, set.folders.data, { settleS: SCREEN_S, windowS: 0 });
      on.brief = true;
      results.push(on);
      await shot(screen);
    };
    for (const screen of SCREENS.slice(1)) await visit(screen);
    await click(ADVANCED_TOGGLE_Y);
    await sleep(1000);
    for (const screen of ADVANCED) await visit(screen);
    await click(ADVANCED_OPEN_TOGGLE_Y);
    await sleep(1000);
    await goTo('chat');
    await sleep(1000);
    await shot('back-on-chat');

    // The first close: the window goes to the tray with the notice about it.
    await hideAndRelease(app.pid);
    results.push(await measure('gtk hidden, first close', app.pid, set.folders.data));

    const back = await showTimed(set, 'second');
    await shot('shown-again-notice');
    const again = await measure('gtk shown again (notice)', app.pid, set.folders.data);
    again.extra = { 'drawn again after (ms)': String(back.drawnMs) };
    results.push(again);
    // Read once, as a user does: every show after it would bring it back over a dimmed window.
    await x11('click', 'Quenmarle', '540', '416'); // "Got it"
    await sleep(1000);
    await shot('notice-read');

    // Back and forth: how long a show takes, and where the time goes.
    await showCycles(set, app, results, 'gtk show');

    await hideAndRelease(app.pid);
    results.push(await measure('gtk hidden, later close', app.pid, set.folders.data));

    // The agent asks while the window is in the tray, as it mostly is.
    const { agent, startedAt } = await raisePrompt(set);
    // Its title is not Latin-1, which the window probe's lookup reads.
    const overlay = await until('the approval overlay', () => overlayListed(), 60_000).catch(() => false);
    const overlayMs = Date.now() - startedAt;
    if (!overlay) throw new Error('no approval overlay');
    const open = await measure('gtk overlay open, main hidden', app.pid, set.folders.data);
    open.extra = { 'overlay mapped after (ms)': String(overlayMs) };
    results.push(open);
    agent.close();
  } finally {
    await app.stop();
    rmSync(set.root, { recursive: true, force: true });
  }
}

async function browser(results) {
  const set = await setUp();
  const env = { ...set.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const app = startApp('browser', env);
  try {
    await until('the gateway', () => gatewayUp(set.gatewayPort), 120_000);
    results.push(await measure('browser, no tab', app.pid, set.folders.data));
  } finally {
    await app.stop();
    rmSync(set.root, { recursive: true, force: true });
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// Each state's rows and extras as the median over the runs that measured it.
function medians(runs) {
  const out = [];
  for (const { state } of runs.flat()) {
    if (out.some((r) => r.state === state)) continue;
    const seen = runs.flat().filter((r) => r.state === state);
    const rows = new Map();
    for (const row of new Set(seen.flatMap((r) => [...r.rows.keys()]))) {
      const of = seen.map((r) => r.rows.get(row)).filter(Boolean);
      const pick = (key) => median(of.map((r) => r[key]));
      rows.set(row, { n: pick('n'), rss: pick('rss'), pss: pick('pss'), cpu: pick('cpu') });
    }
    const extra = {};
    for (const key of new Set(seen.flatMap((r) => Object.keys(r.extra ?? {})))) {
      extra[key] = String(median(seen.map((r) => Number(r.extra?.[key])).filter(Number.isFinite)));
    }
    out.push({
      state,
      rows,
      windowS: seen[0].windowS,
      brief: seen[0].brief,
      logPerMin: median(seen.map((r) => r.logPerMin)),
      extra,
      runs: seen.length,
    });
  }
  return out;
}

// Whole runs one after another, never side by side: processes of two runs share library pages,
// which lowers every PSS.
const runs = [];
for (let run = 1; run <= RUNS; run++) {
  const results = [];
  for (const [name, path] of [
    ['setup', gtkSetup],
    ['gtk', gtk],
    ['show', show],
  ]) {
    if (!BACKENDS.includes(name)) continue;
    try {
      await path(results);
    } catch (err) {
      console.log(`${name}, run ${run}: ${err.message}`);
    }
  }
  if (BACKENDS.includes('browser')) await browser(results);
  runs.push(results);
}
console.log(
  `settle ${SETTLE_S} s, CPU over ${WINDOW_S} s; CPU % of one core; PSS from smaps_rollup; ` +
    `median of ${RUNS} run(s)`,
);
print(medians(runs));
