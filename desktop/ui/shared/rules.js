// What the rule screens compute from the service's rule list: labels, the per-action summary,
// the rule filter, folder globs and the audit export. Pure, so they are tested on their own.

// The action types the permission screens offer, in their fixed order.
export const ACTION_TYPES = [
  { type: 'fs_read', label: 'Read', help: 'view/list files' },
  { type: 'fs_write', label: 'Write', help: 'includes create, edit, rename, delete, folders' },
  { type: 'exec', label: 'Execute', help: 'run commands/scripts' },
  { type: 'net_connect', label: 'Network', help: 'internet/API access' },
  { type: 'agent_spawn', label: 'Agent Spawn', help: 'launch sub-agents/sessions' },
  { type: 'channel', label: 'Messaging', help: 'WhatsApp, Telegram, etc.' },
  { type: 'agent_internal', label: 'Internal Tool', help: 'internal agent tools (process, etc.)' },
];

const spaced = (text) => String(text ?? '').replace(/_/g, ' ');

export function actionLabel(actionType) {
  return ACTION_TYPES.find((a) => a.type === actionType)?.label ?? spaced(actionType);
}

// The Action cell of the rules table: a capability rule of type unknown reads as its tool.
export function ruleActionLabel(rule) {
  const known = ACTION_TYPES.find((a) => a.type === rule.action_type);
  if (known) return known.label;
  const tool = rule.target_spec?.tool_name;
  if (rule.action_type === 'unknown' && typeof tool === 'string' && tool) {
    return tool.charAt(0).toUpperCase() + tool.slice(1);
  }
  return spaced(rule.action_type);
}

// The badge/pill colour class of an effect or decision; anything not allow or prompt shows as deny.
export const effectClass = (effect) => `effect-${effect === 'allow' || effect === 'prompt' ? effect : 'deny'}`;

export function ruleTarget(rule) {
  const t = rule.target_spec ?? {};
  for (const v of [t.path_glob, t.host_pattern, t.cmd_pattern]) {
    if (typeof v === 'string' && v !== '') return v;
  }
  return '—';
}

// Ids, action types and subjects match as typed; notes regardless of case.
export function ruleMatches(rule, search, filter) {
  if (filter !== 'all' && rule.action_type !== filter) return false;
  if (!search) return true;
  if ([rule.id, rule.action_type, rule.subject].some((v) => typeof v === 'string' && v.includes(search))) {
    return true;
  }
  return typeof rule.notes === 'string' && rule.notes.toLowerCase().includes(search.toLowerCase());
}

// A folder typed by the user, widened to everything inside it.
export function folderGlob(path) {
  const p = path.trim();
  if (p.endsWith('*')) return p;
  if (p.endsWith('/')) return `${p}**`;
  return `${p}/**`;
}

export const DECISIONS = {
  allow: { label: 'Allowed', color: '#388e3c' },
  deny: { label: 'Denied', color: '#e53935' },
  prompt_pending: { label: 'Pending', color: '#f57c00' },
  prompt_allow: { label: 'Approved', color: '#388e3c' },
  prompt_deny: { label: 'Denied', color: '#e53935' },
  prompt_expired: { label: 'Expired', color: '#9e9e9e' },
};

export function decisionView(decision, inList) {
  const known = DECISIONS[decision];
  if (known) return known;
  const text = String(decision ?? '');
  return { label: inList ? text.replace(/_/g, ' ').toUpperCase() : text, color: '#757575' };
}

const CSV_FIELDS = ['seq', 'ts', 'action_type', 'subject', 'decision', 'rule_id', 'rationale'];

export function auditCsv(entries) {
  const cell = (v) => `"${(v === null || v === undefined ? '' : String(v)).replace(/"/g, '""')}"`;
  const lines = [CSV_FIELDS.join(',')];
  for (const e of entries) lines.push(CSV_FIELDS.map((f) => cell(e[f])).join(','));
  return lines.join('\n');
}

// The chain banner's text for the page on screen.
export function chainText({ ok, brokenAt, count, page, pageSize }) {
  if (!ok) {
    return `⚠ Chain integrity BROKEN at sequence #${brokenAt ?? ''} — possible tampering detected!`;
  }
  let suffix = '';
  if (count === pageSize) suffix = ` (page ${page + 1} — more entries available)`;
  else if (count > 0) suffix = ` (page ${page + 1} — showing all entries)`;
  return `✓ Audit chain integrity verified — Showing ${count} entries${suffix}`;
}

// Whole minutes left, rounded up: "1h", "3h 59m", "59 min".
export function remainingText(ms) {
  const minutes = Math.ceil(ms / 60000);
  if (minutes >= 60) {
    const h = Math.floor(minutes / 60);
    const m = minutes % 60;
    return m === 0 ? `${h}h` : `${h}h ${m}m`;
  }
  return `${minutes} min`;
}
