import { useState } from 'react';
import { useAlive } from '../../hooks/useAlive.js';
import { applyPreset } from '../../native/api.js';
import { errorText } from '../../native/errors.js';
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

// Ready-made rule sets, optionally limited to one project folder.
export function Presets() {
  const [folder, setFolder] = useState('');
  const [error, setError] = useState(null);
  const [applying, setApplying] = useState({});
  const [applied, setApplied] = useState({});
  const alive = useAlive();

  const apply = async (preset) => {
    setApplying((a) => ({ ...a, [preset.id]: true }));
    setError(null);
    try {
      await applyPreset(preset.id, folder === '' ? undefined : folder);
      if (!alive.current) return;
      setApplied((a) => ({ ...a, [preset.id]: true }));
      setTimeout(() => alive.current && setApplied((a) => ({ ...a, [preset.id]: false })), 3000);
    } catch (err) {
      if (alive.current) setError(errorText(err));
    }
    if (alive.current) setApplying((a) => ({ ...a, [preset.id]: false }));
  };

  return (
    <div className="screen rule-screen">
      <div className="screen-header">
        <h1 className="screen-title">Presets &amp; Setup Wizard</h1>
      </div>
      <p className="screen-desc">
        Apply a preset to quickly configure permissions for common use cases. Presets add rules — you can review and
        modify them in the Permission Center.
      </p>
      {error && <div className="error-banner">{error}</div>}
      <div className="form-group">
        <label htmlFor="preset-folder">Project Folder (optional — limits AI file access to this folder):</label>
        <input
          id="preset-folder"
          className="input"
          placeholder="C:\Users\YourName\Documents\project"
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
                disabled={Boolean(applying[p.id])}
                onClick={() => apply(p)}
              >
                {applying[p.id] ? 'Applying…' : applied[p.id] ? '✓ Applied!' : 'Apply'}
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
