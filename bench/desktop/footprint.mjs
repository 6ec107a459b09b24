// The desktop application's footprint, run by hand (see run_footprint.sh, which provides the
// X display): memory (RSS and PSS from smaps_rollup) and CPU time of the app and every
// process it owns, with the stand-in agent platform's gateway running, in the GTK backend's
// states (shown idle on Chat, hidden to the tray, shown again, the approval overlay open while
// the main window is in the tray) and
// in the browser backend (the app alone, no tab). Prints a table; measures, asserts nothing.
//
// Settings (environment): FOOTPRINT_SETTLE_S (before each window, default 20),
// FOOTPRINT_WINDOW_S (the CPU window, default 60), FOOTPRINT_BACKENDS (default "gtk,browser"),
// FOOTPRINT_RUNS (whole runs, default 1; the table shows each figure's median);
// APP_BIN and X11_PROBE name other builds of the app and of the window probe.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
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
const BACKENDS = (process.env.FOOTPRINT_BACKENDS ?? 'gtk,browser').split(',');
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

// One state: memory at the end of the window, CPU over it, the app log's lines a minute.
async function measure(state, root, data) {
  await sleep(SETTLE_S * 1000);
  const before = snapshot(root);
  const lines0 = logLines(data);
  await sleep(WINDOW_S * 1000);
  const after = snapshot(root);
  const lines1 = logLines(data);
  const rows = new Map();
  for (const [pid, p] of after) {
    const earlier = before.get(pid);
    const cpu = earlier && earlier.start === p.start ? p.cpu - earlier.cpu : p.cpu;
    const r = rows.get(p.row) ?? { n: 0, rss: 0, pss: 0, cpu: 0 };
    rows.set(p.row, { n: r.n + 1, rss: r.rss + p.rss, pss: r.pss + p.pss, cpu: r.cpu + cpu });
  }
  return { state, rows, logPerMin: ((lines1 - lines0) * 60) / WINDOW_S };
}

function print(results) {
  const mb = (kb) => (kb / 1024).toFixed(1);
  const pct = (ticks) => ((100 * ticks) / TICKS / WINDOW_S).toFixed(2);
  const head = ['state', 'process', 'n', 'RSS MB', 'PSS MB', 'CPU %'];
  const table = [head];
  for (const { state, rows, logPerMin, extra } of results) {
    let ownPss = 0;
    let ownCpu = 0;
    let appServiceCpu = 0;
    for (const [row, r] of [...rows].sort()) {
      table.push([state, row, String(r.n), mb(r.rss), mb(r.pss), pct(r.cpu)]);
      if (row === 'app' || row === 'window process' || row.startsWith('WebKit')) ownPss += r.pss;
      if (row !== 'gateway') ownCpu += r.cpu;
      if (row === 'app' || row === 'service') appServiceCpu += r.cpu;
    }
    table.push([state, '= app + window + WebKit', '', '', mb(ownPss), '']);
    table.push([state, '= app + service CPU', '', '', '', pct(appServiceCpu)]);
    table.push([state, '= all but gateway CPU', '', '', '', pct(ownCpu)]);
    table.push([state, 'app log lines/min', '', '', '', logPerMin.toFixed(1)]);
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

async function setUp() {
  const { root, folders, env: homeEnv } = throwAwayHome('qm-footprint-', ['outside']);
  const servicePort = await freePort();
  const gatewayPort = await freePort();
  writeServiceConfig(folders.data, { port: servicePort, promptTimeoutSecs: 600 });
  installStandIn(folders.data);
  writeAgentConfig(folders.data, 'footprint-gateway-token');
  writeFinishedSetup(folders.data);
  // The once-only notice about closing to the tray was seen on an earlier day.
  writeFileSync(join(folders.data, 'dravimor-velmoran', 'background_notice_shown'), 'shown');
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

async function gtk(results) {
  const set = await setUp();
  const app = startApp('gtk', set.env);
  try {
    await until('the gateway', () => gatewayUp(set.gatewayPort), 120_000);
    if (!(await x11('wait-mapped', 'Quenmarle', '1')) || !(await x11('painted', 'Quenmarle'))) {
      throw new Error('the main window was not drawn');
    }
    results.push(await measure('gtk shown', app.pid, set.folders.data));

    if (!(await x11('close', 'Quenmarle')) || !(await x11('wait-mapped', 'Quenmarle', '0'))) {
      throw new Error('the main window did not hide');
    }
    results.push(await measure('gtk hidden', app.pid, set.folders.data));

    // A second start shows the running instance's window.
    const t0 = Date.now();
    execFileSync(APP, ['--backend=gtk'], { env: set.env, stdio: 'ignore' });
    const shown = (await x11('wait-mapped', 'Quenmarle', '1')) && (await x11('painted', 'Quenmarle'));
    const drawMs = Date.now() - t0;
    if (!shown) throw new Error('the main window did not come back');
    const again = await measure('gtk shown again', app.pid, set.folders.data);
    again.extra = { 'drawn again after (ms)': String(drawMs) };
    results.push(again);

    // The agent asks while the window is in the tray, as it mostly is.
    if (!(await x11('close', 'Quenmarle')) || !(await x11('wait-mapped', 'Quenmarle', '0'))) {
      throw new Error('the main window did not hide again');
    }
    await sleep(5000);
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
    out.push({ state, rows, logPerMin: median(seen.map((r) => r.logPerMin)), extra, runs: seen.length });
  }
  return out;
}

// Whole runs one after another, never side by side: processes of two runs share library pages,
// which lowers every PSS.
const runs = [];
for (let run = 1; run <= RUNS; run++) {
  const results = [];
  try {
    if (BACKENDS.includes('gtk')) await gtk(results);
  } catch (err) {
    console.log(`gtk, run ${run}: ${err.message}`);
  }
  if (BACKENDS.includes('browser')) await browser(results);
  runs.push(results);
}
console.log(
  `settle ${SETTLE_S} s, CPU over ${WINDOW_S} s; CPU % of one core; PSS from smaps_rollup; ` +
    `median of ${RUNS} run(s)`,
);
print(medians(runs));
