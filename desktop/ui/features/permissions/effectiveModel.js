// What the Effective Permissions card asks the service's inspect endpoint for one folder: the
// same evaluation an agent's action there would get, protections and grants included.

export const PROBES = [
  { type: 'fs_read', label: 'Read', help: 'a file in this folder', params: (path) => ({ path: `${path}/x` }) },
  { type: 'fs_write', label: 'Write', help: 'a file in this folder', params: (path) => ({ path: `${path}/x` }) },
  { type: 'exec', label: 'Execute', help: '"ls" run in this folder', params: (path) => ({ command: 'ls', cwd: path }) },
  { type: 'net_connect', label: 'Network', help: 'a connection to example.com', params: () => ({ url: 'https://example.com/' }) },
  { type: 'agent_spawn', label: 'Agent Spawn', help: 'sub-agents', params: () => ({}) },
];

// A typed folder without trailing slashes; null when nothing usable was typed.
export function probeFolder(text) {
  const t = String(text ?? '').trim();
  if (t === '') return null;
  const cut = t.replace(/[\\/]+$/, '');
  return cut === '' ? '/' : cut;
}
