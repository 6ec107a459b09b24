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

const OWN_CHECK_PROGRAM = 'quenmarle-enforcement-canary';

// What a row says of the check rule: 'own' for a check the app recorded making ('ownNonces',
// the nonces it recorded; null when the record could not be read), 'unproven' for a denial by
// the check rule without that record, '' for every other entry. The rule alone proves nothing:
// anything that reaches the service, the agent too, can send the check's command.
export function ownCheckKind(entry, ownNonces) {
  if (entry?.rule_id !== OWN_CHECK_RULE) return '';
  const command = entry.request_json?.command;
  const prefix = `${OWN_CHECK_PROGRAM} `;
  const own =
    ownNonces instanceof Set &&
    entry.action_type === 'exec' &&
    typeof command === 'string' &&
    command.startsWith(prefix) &&
    ownNonces.has(command.slice(prefix.length));
  return own ? 'own' : 'unproven';
}

// What a row of the check rule says before the service's rationale: `short` fits the list's
// line, `text` is the whole of it (the row's tooltip and the detail panel), `warn` when it is
// not the app's.
export function ownCheckNote(kind, ownNonces) {
  if (kind === 'own') {
    const text = 'Not your AI: Quenmarle checked that its extension asks before every action.';
    return { short: text, text };
  }
  if (kind !== 'unproven') return null;
  if (ownNonces instanceof Set) {
    return {
      short: 'Not recorded as Quenmarle’s.',
      text: "Quenmarle has no record of making this check, so treat it as your AI's action.",
      warn: true,
    };
  }
  return {
    short: 'Not confirmed as Quenmarle’s.',
    text: "Quenmarle could not read its record of its own checks, so treat this as your AI's action.",
    warn: true,
  };
}
