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

// The app's record of its checks as `list_own_checks` gives it (each check's nonce and the id
// of the one audit entry its proof saw) made a Map from entry id to nonce; null when the reply
// is not such a list.
export function ownCheckRecord(list) {
  if (!Array.isArray(list)) return null;
  const record = new Map();
  for (const item of list) {
    if (typeof item?.nonce === 'string' && typeof item?.entry_id === 'string') record.set(item.entry_id, item.nonce);
  }
  return record;
}

// What a row says of the check rule: 'own' for the very entry of a check the app recorded
// making ('ownChecks', from ownCheckRecord; null when the record could not be read), 'unproven'
// for any other denial by the check rule, '' for every other entry. Neither the rule nor the
// nonce proves anything alone: anything that reaches the service, the agent too, can send the
// check's command, with a nonce it saw after the app's check as well.
export function ownCheckKind(entry, ownChecks) {
  if (entry?.rule_id !== OWN_CHECK_RULE) return '';
  const command = entry.request_json?.command;
  const nonce = ownChecks instanceof Map ? ownChecks.get(entry.id) : undefined;
  const own =
    typeof nonce === 'string' &&
    entry.action_type === 'exec' &&
    command === `${OWN_CHECK_PROGRAM} ${nonce}`;
  return own ? 'own' : 'unproven';
}

// What a row of the check rule says before the service's rationale: `short` fits the list's
// line, `text` is the whole of it (the row's tooltip and the detail panel), `warn` when it is
// not the app's.
export function ownCheckNote(kind, ownChecks) {
  if (kind === 'own') {
    const text = 'Not your AI: Quenmarle checked that its extension asks before every action.';
    return { short: text, text };
  }
  if (kind !== 'unproven') return null;
  if (ownChecks instanceof Map) {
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
