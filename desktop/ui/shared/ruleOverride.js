import { actionLabel } from './rules.js';

// Whether a saved folder rule ever decides: the service's inspect endpoint evaluates one path
// inside the rule's own target, and names the rule that won there.

// A path the rule's glob covers (each wildcard stands for one name); null for a glob not
// anchored at a root, where no single path stands for the rule's target.
export function probePath(glob) {
  if (typeof glob !== 'string' || glob === '') return null;
  if (!glob.startsWith('/') && !/^[A-Za-z]:[\\/]/.test(glob)) return null;
  if (/[[{?]/.test(glob)) return null;
  return glob.replace(/\*+/g, 'x');
}

export function overrideProbe(rule) {
  if (!rule?.enabled) return null;
  const path = probePath(rule.target_spec?.path_glob);
  if (path === null) return null;
  return { actionType: rule.action_type, params: { path } };
}

// The rule that decides instead of `rule` with another effect, or null when `rule` holds.
export function overridingRule(rule, inspectReply, rules) {
  const winnerId = inspectReply?.rule_id;
  if (typeof winnerId !== 'string' || winnerId === rule.id) return null;
  const winner = (rules ?? []).find((r) => r.id === winnerId);
  if (!winner || winner.effect === rule.effect) return null;
  return winner;
}

// The body that places `rule` just above `winner`, all else as saved.
export function placedAbove(rule, winner) {
  return {
    effect: rule.effect,
    action_type: rule.action_type,
    subject: rule.subject,
    target_spec: rule.target_spec,
    precedence: winner.precedence + 1,
    notes: rule.notes ?? undefined,
    enabled: rule.enabled,
  };
}

// "preset-full-write (allow write everywhere, priority 500)".
export function ruleName(rule) {
  const target = rule.target_spec?.path_glob;
  const where = typeof target === 'string' && target ? `in ${target}` : 'everywhere';
  return `${rule.id} (${rule.effect} ${actionLabel(rule.action_type).toLowerCase()} ${where}, priority ${rule.precedence})`;
}
