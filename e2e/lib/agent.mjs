// The stand-in agent platform installed into an app's managed folders the way setup installs
// the real one (npm pack, then npm install into <agent home>/cli), with the enforcement
// plugin entry in its configuration.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const STANDIN_DIR = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'testbed', 'agent-platform');

// `data` is the app's XDG_DATA_HOME (its local and roaming application-data folder).
export function agentHome(data) {
  return join(data, 'DravimorVelmoran', 'dravimor');
}

export function installStandIn(data) {
  const home = agentHome(data);
  const packs = mkdtempSync(join(tmpdir(), 'qm-e2e-pack-'));
  try {
    execFileSync('npm', ['pack', '--silent', '--pack-destination', packs], { cwd: STANDIN_DIR, stdio: 'pipe' });
    const tarball = readdirSync(packs).find((n) => n.endsWith('.tgz'));
    mkdirSync(join(home, 'cli'), { recursive: true });
    execFileSync(
      'npm',
      ['install', '--prefix', join(home, 'cli'), '--no-audit', '--no-fund', '--loglevel=error', join(packs, tarball)],
      { stdio: 'pipe' },
    );
  } finally {
    rmSync(packs, { recursive: true, force: true });
  }
  return home;
}

// The agent's configuration with the plugin enabled; the service fills in its endpoint and
// token when it starts.
export function writeAgentConfig(data, gatewayToken) {
  const home = agentHome(data);
  const pluginDir = join(data, 'dravimor-velmoran', 'agent-plugins', 'dravimor-velmoran');
  mkdirSync(join(home, 'workspace'), { recursive: true });
  const config = {
    gateway: { auth: { mode: 'token', token: gatewayToken }, controlUi: { allowInsecureAuth: true } },
    plugins: {
      allow: ['dravimor-velmoran'],
      load: { paths: [pluginDir] },
      entries: { 'dravimor-velmoran': { enabled: true, config: { failClosed: true } } },
    },
  };
  writeFileSync(join(home, 'config.json'), JSON.stringify(config, null, 2));
}

// The service's configuration before its first start, so that a test can choose how long a
// prompt waits; the service adds its tokens.
export function writeServiceConfig(data, { port, promptTimeoutSecs }) {
  const dir = join(data, 'dravimor-velmoran');
  mkdirSync(dir, { recursive: true });
  const config = {
    port,
    token: '',
    db_path: join(dir, 'velmoran.db'),
    prompt_timeout_secs: promptTimeoutSecs,
    workspace_roots: [],
  };
  writeFileSync(join(dir, 'config.json'), JSON.stringify(config, null, 2));
}
