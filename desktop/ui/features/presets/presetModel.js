// Which preset the service's rules show as active, and which rules a switch removes. The
// service's apply endpoint keeps other presets' rules (other clients rely on it), so a switch
// here removes them first: otherwise Safe would sit under Full Autonomy's allow rules.

export const PRESET_RULE_PREFIX = {
  safe: 'preset-safe-',
  balanced: 'preset-balanced-',
  full_autonomy: 'preset-full-',
};

export const PRESET_NAMES = { safe: 'Safe', balanced: 'Balanced', full_autonomy: 'Full Autonomy' };

export function presetOfRule(rule) {
  const id = typeof rule?.id === 'string' ? rule.id : '';
  for (const [preset, prefix] of Object.entries(PRESET_RULE_PREFIX)) {
    if (id.startsWith(prefix)) return preset;
  }
  return null;
}

// The presets with at least one enabled rule, in the cards' order.
export function activePresets(rules) {
  const found = new Set();
  for (const r of rules ?? []) {
    const preset = presetOfRule(r);
    if (preset && r.enabled) found.add(preset);
  }
  return Object.keys(PRESET_RULE_PREFIX).filter((p) => found.has(p));
}

// The rules of every preset but `preset`, which a switch to it deletes.
export function rulesToRemoveFor(preset, rules) {
  return (rules ?? []).filter((r) => {
    const owner = presetOfRule(r);
    return owner !== null && owner !== preset;
  });
}

// The folder an active preset is limited to, from its rules' glob; null when everywhere.
export function presetFolder(preset, rules) {
  for (const r of rules ?? []) {
    if (presetOfRule(r) !== preset) continue;
    const glob = r.target_spec?.path_glob;
    if (typeof glob === 'string' && glob.endsWith('/**')) return glob.slice(0, -3);
  }
  return null;
}

// What an apply answer says the user should hear of: their own rules the preset now overrules
// (each with the rule that decides instead) and the grants that keep Safe from being read-only.
// An answer without these lists (an older service) names nothing.
export function applyOutcome(preset, answer) {
  const list = (v) => (Array.isArray(v) ? v : []);
  return {
    preset,
    outranked: list(answer?.outranked_rules).filter((o) => o?.rule?.id && o?.by?.id),
    grants: list(answer?.grants_still_allowing).filter((g) => typeof g?.id === 'string'),
  };
}
