import { PRESET_NAMES, activePresets, presetOfRule } from '../presets/presetModel.js';

// Which files the presets' rules let the agent write: an enabled preset write rule without a
// folder allows it everywhere; Safe alone leaves not even the workspace writable.
// {kind: 'everywhere', preset}, {kind: 'readonly'} or {kind: 'workspace'}.
export function fileReach(rules) {
  for (const r of rules ?? []) {
    const preset = presetOfRule(r);
    if (preset === null || !r.enabled || r.action_type !== 'fs_write' || r.effect !== 'allow') continue;
    const glob = r.target_spec?.path_glob;
    if (typeof glob !== 'string' || glob === '') return { kind: 'everywhere', preset: PRESET_NAMES[preset] };
  }
  const active = activePresets(rules);
  if (active.length === 1 && active[0] === 'safe') return { kind: 'readonly' };
  return { kind: 'workspace' };
}
