import { useState } from 'react';
import { useLoad } from '../../hooks/useLoad.js';
import { applyPreset, deleteRule, listRules } from '../../native/api.js';
import { errorText } from '../../native/errors.js';
import { PRESET_NAMES, activePresets, presetFolder, rulesToRemoveFor } from './presetModel.js';
import '../../shared/ruleScreens.css';
import './presets.css';

// What each card says is what the service's preset stores: the allow rules hold in the
// project folder (everywhere when none is given), and Full Autonomy's exec rule prompts
// everywhere, the folder included.
export const PRESETS = [
  {
    id: 'safe',
    name: 'Safe',
    badge: 'Read Only',
    description: 'Allow agent to read files in the project folder, or everywhere when no folder is given.',
    details: 'Deny writes, exec, network, and agent spawning. Anything no rule allows stays denied.',
    icon: 'S',
    risk: 'low',
  },
  {
    id: 'balanced',
    name: 'Balanced',
    badge: 'Low Risk',
    description:
      'Allow agent to read, write, and execute in the project folder, or everywhere when no folder is given.',
    details: 'Deny network access and agent spawning.',
    icon: 'B',
    risk: 'medium',
  },
  {
    id: 'full_autonomy',
    name: 'Full Autonomy',
    badge: 'Medium Risk',
    description:
      'Allow agent to read and write in the project folder, or everywhere when no folder is given. Every exec command prompts for approval.',
    details: 'Deny network access and agent spawning; turn them on yourself in Tools & Permissions.',
    icon: 'F',
    risk: 'high',
  },
];

const COMPARISON = [
  ['Read', 'allow*', 'allow*', 'allow*'],
  ['Write', 'deny', 'allow*', 'allow*'],
  ['Execute', 'deny', 'allow*', 'prompt'],
  ['Network', 'deny', 'deny', 'deny'],
  ['Agent Spawn', 'deny', 'deny', 'deny'],
];

const cellColor = (v) => (v === 'allow' || v === 'allow*' ? '#388e3c' : v === 'deny' ? '#e53935' : '#f57c00');

const presetName = (id) => PRESET_NAMES[id] ?? id;

function ActivePreset({ rules }) {
  if (rules === null) return null;
  const active = activePresets(rules);
  if (active.length === 0) {
    return (
      <div className="card active-preset" data-active-preset="">
        No preset is active: only your own rules and the defaults apply.
      </div>
    );
  }
  if (active.length > 1) {
    return (
      <div className="card active-preset active-preset-mixed" data-active-preset={active.join(',')}>
        Rules of several presets are active at once ({active.map(presetName).join(', ')}). Apply one preset to switch
        to it alone.
      </div>
    );
  }
  const folder = presetFolder(active[0], rules);
  return (
    <div className="card active-preset" data-active-preset={active[0]}>
      {/* One line: the card lays its children out as a column. */}
      <span>
        Active preset: <strong>{presetName(active[0])}</strong>
        {folder ? (
          <>
            {' '}
            — limited to <code className="active-preset-folder">{folder}</code>
          </>
        ) : (
          ' — everywhere'
        )}
      </span>
    </div>
  );
}

// Ready-made rule sets, optionally limited to one project folder. Applying one switches to it:
// the other presets' rules are removed first, so that they cannot keep allowing what it denies.
export function Presets() {
  const [folder, setFolder] = useState('');
  const [rules, setRules] = useState(null);
  const [applying, setApplying] = useState(null);
  const [applied, setApplied] = useState(null);
  const { error, setError, alive, load } = useLoad(listRules, (all) => setRules(all ?? []));

  const apply = async (preset) => {
    setApplying(preset.id);
    setApplied(null);
    setError(null);
    try {
      // The list as the service holds it now, not as the screen last loaded it.
      for (const rule of rulesToRemoveFor(preset.id, await listRules())) await deleteRule(rule.id);
      await applyPreset(preset.id, folder.trim() === '' ? undefined : folder.trim());
      if (alive.current) setApplied(preset.id);
    } catch (err) {
      if (alive.current) setError(errorText(err));
    }
    if (!alive.current) return;
    setApplying(null);
    await load({ quiet: true });
  };

  return (
    <div className="screen rule-screen">
      <div className="screen-header">
        <h1 className="screen-title">Presets &amp; Setup Wizard</h1>
      </div>
      <p className="screen-desc">
        Apply a preset to quickly configure permissions for common use cases. Applying a preset replaces the rules of
        any other preset; your own rules stay. You can review and modify them in Tools &amp; Permissions.
      </p>
      {error && <div className="error-banner">{error}</div>}
      <ActivePreset rules={rules} />
      <div className="form-group">
        <label htmlFor="preset-folder">Project Folder (optional — limits AI file access to this folder):</label>
        <input
          id="preset-folder"
          className="input"
          placeholder="/home/yourname/projects/my-app"
          value={folder}
          onChange={(e) => setFolder(e.target.value)}
        />
        <span className="help-text">
          Paste a folder path to restrict AI access to just that folder. Leave blank to allow access everywhere.
        </span>
      </div>
      <div className="preset-grid">
        {PRESETS.map((p) => (
          <div key={p.id} className={`card preset-card risk-${p.risk}`} data-preset={p.id}>
            <div className="preset-icon">{p.icon}</div>
            <div className="preset-name">{p.name}</div>
            <div className="card-desc">{p.description}</div>
            <div className="card-desc">{p.details}</div>
            <div className="preset-footer">
              <span className={`risk-badge risk-${p.risk}`}>{p.badge}</span>
              <button
                type="button"
                className="btn btn-primary btn-sm"
                disabled={applying !== null}
                onClick={() => apply(p)}
              >
                {applying === p.id ? 'Applying…' : applied === p.id ? '✓ Applied' : 'Apply'}
              </button>
            </div>
          </div>
        ))}
      </div>
      <div className="card">
        <h3>Preset Comparison</h3>
        <table className="data-table preset-comparison">
          <thead>
            <tr>
              <th>Permission</th>
              <th>Safe</th>
              <th>Balanced</th>
              <th>Full</th>
            </tr>
          </thead>
          <tbody>
            {COMPARISON.map(([name, ...cells]) => (
              <tr key={name}>
                <td>{name}</td>
                {cells.map((c, i) => (
                  <td key={i} style={{ color: cellColor(c), fontWeight: 600 }}>
                    {c}
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
        <span className="help-text">* Scoped to path above. Everything outside is denied by default.</span>
      </div>
    </div>
  );
}
