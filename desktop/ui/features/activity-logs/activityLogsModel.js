// What one audit entry shows in the list: the app's own safety check told apart from the
// agent's actions, and the command, path or address the action named.

// The rule the service decides the app's enforcement check with (always a deny).
export const OWN_CHECK_RULE = 'enforcement-canary';

const COMMAND_KEYS = ['command', 'cmd', 'program', 'executable', 'script'];
const PATH_KEYS = ['path', 'file_path', 'filename', 'target', 'destination', 'src', 'source', 'dir', 'new_path', 'old_path', 'file', 'paths'];
const HOST_KEYS = ['url', 'host', 'hostname', 'domain', 'endpoint'];
// The list shows a line; the detail panel has the whole request.
const TARGET_LIMIT = 300;

function text(value) {
  if (typeof value === 'string') return value;
  if (Array.isArray(value)) return value.filter((v) => typeof v === 'string').join(', ');
  return '';
}

// The command, path or address of the entry's request (the tool's parameters as the service
// stored them, redacted), or '' when it names none.
export function auditTarget(entry) {
  const params = entry?.request_json;
  if (!params || typeof params !== 'object' || Array.isArray(params)) return '';
  for (const key of [...COMMAND_KEYS, ...PATH_KEYS, ...HOST_KEYS]) {
    const found = text(params[key]).trim();
    if (found) return found.length > TARGET_LIMIT ? `${found.slice(0, TARGET_LIMIT)}…` : found;
  }
  return '';
}

export function isOwnCheck(entry) {
  return entry?.rule_id === OWN_CHECK_RULE;
}
