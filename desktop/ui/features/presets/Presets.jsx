import { useState } from 'react';
import { useLoad } from '../../hooks/useLoad.js';
import { applyPreset, deleteRule, listRules, revokeGrant } from '../../native/api.js';
import { errorText } from '../../native/errors.js';
import { DataTable } from '../../shared/DataTable.jsx';
import { OverrideRow } from '../../shared/OverrideRow.jsx';
import { effectClass, ruleActionLabel, ruleTarget } from '../../shared/rules.js';
import { grantCoverage } from '../approvals/promptText.js';
import { PRESET_NAMES, activePresets, applyOutcome, presetFolder, rulesToRemoveFor } from './presetModel.js';
import '../../shared/ruleScreens.css';
import './presets.css';

// What each card says is what the rules decide after applying it: the allow rules hold in the
// project folder (everywhere when none is given); the agent's own workspace stays open to
// reading, and to writing and commands except under Safe; a rule of the user's own with a
// higher priority still decides over the preset's.
export const PRESETS = [
  {
    id: 'safe',
    name: 'Safe',
    badge: 'Read Only',
    description: 'Allow agent to read files in the project folder, or everywhere when no folder is given.',
    details:
      "Deny writes, exec, network, and agent spawning, in the agent's own workspace too. Anything no rule allows stays denied.",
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
      "Allow agent to read and write in the project folder, or everywhere when no folder is given. Every exec command outside the agent's own workspace prompts for approval.",
    details: 'Deny network access and agent spawning; turn them on yourself in Tools & Permissions.',
    icon: 'F',
    risk: 'high',
  },
];

const COMPARISON = [
  ['Read', 'allow*', 'allow*', 'allow*'],
  ['Write', 'deny', 'allow*', 'allow*'],
  ['Execute', 'deny', 'allow*', 'prompt†'],
  ['Network', 'deny', 'deny', 'deny'],
  ['Agent Spawn', 'deny', 'deny', 'deny'],
];

const cellColor = (v) => (v.startsWith('allow') ? '#388e3c' : v === 'deny' ? '#e53935' : '#f57c00');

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

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

function ruleWhere(rule) {
  const target = ruleTarget(rule);
  return target === '—' ? 'everywhere' : target;
}

// The user's own rules that the applied preset now overrules, each with the warning and the
// "Place above" of the folder rules.
function OutrankedRules({ outcome, keep }) {
  if (outcome.outranked.length === 0) return null;
  const name = presetName(outcome.preset);
  return (
    <div className="card preset-outcome preset-outranked" data-outranked={outcome.preset}>
      <h3>
        {name} now overrules {plural(outcome.outranked.length, 'rule', 'rules')} of yours
      </h3>
      <p className="help-text">
        Where these rules are meant to decide, {name}&apos;s rules decide instead. Place a rule above to keep it
        deciding.
      </p>
      <DataTable className="outranked-table" headers={['Permission', 'Action', 'Where', 'Priority']}>
        {outcome.outranked.map(({ rule, by }) => [
          <tr key={rule.id} data-rule={rule.id}>
            <td>
              <span className={`effect-badge ${effectClass(rule.effect)}`}>{rule.effect}</span>
            </td>
            <td>{ruleActionLabel(rule)}</td>
            <td>
              <span className="mono small path-wrap">{ruleWhere(rule)}</span>
            </td>
            <td>{rule.precedence}</td>
          </tr>,
          <OverrideRow key={`${rule.id}-override`} rule={rule} winner={by} columns={4} act={(change) => keep(rule, change)} />,
        ])}
      </DataTable>
    </div>
  );
}

// Safe is read-only only once the earlier "Always Allow" answers that allow writes or commands
// are gone: one confirmation revokes them all.
function GrantsToRevoke({ grants, kept, revoking, revoke, keepGrants }) {
  if (grants.length === 0) return null;
  const them = grants.length === 1 ? 'it' : 'them';
  return (
    <div className="card preset-outcome preset-grants" data-grants-confirm={kept ? 'kept' : 'asked'}>
      <h3>{kept ? 'Safe is not read-only while these grants last' : 'Safe is not read-only yet'}</h3>
      <p className="help-text">
        {plural(grants.length, 'earlier “Always Allow” answer', 'earlier “Always Allow” answers')} still{' '}
        {grants.length === 1 ? 'lets' : 'let'} the agent act, whatever the rules say:
      </p>
      <ul className="preset-grant-list">
        {grants.map((g) => (
          <li key={g.id} data-grant={g.id}>
            Allows {grantCoverage(g.rule_like_spec)}
          </li>
        ))}
      </ul>
      {kept ? (
        <p className="help-text">You can revoke {them} any time under Active Grants in Tools &amp; Permissions.</p>
      ) : (
        <div className="form-actions">
          <button type="button" className="btn btn-danger btn-sm" disabled={revoking} onClick={revoke}>
            {revoking ? 'Revoking…' : grants.length === 1 ? 'Revoke it' : `Revoke all ${grants.length}`}
          </button>
          <button type="button" className="btn btn-secondary btn-sm" disabled={revoking} onClick={keepGrants}>
            Keep {them}
          </button>
        </div>
      )}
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
  const [outcome, setOutcome] = useState(null);
  const [grantsKept, setGrantsKept] = useState(false);
  const [revoking, setRevoking] = useState(false);
  const [revoked, setRevoked] = useState(0);
  const { error, setError, alive, load } = useLoad(listRules, (all) => setRules(all ?? []));

  const apply = async (preset) => {
    setApplying(preset.id);
    setApplied(null);
    setOutcome(null);
    setGrantsKept(false);
    setRevoked(0);
    setError(null);
    try {
      // The list as the service holds it now, not as the screen last loaded it.
      for (const rule of rulesToRemoveFor(preset.id, await listRules())) await deleteRule(rule.id);
      const answer = await applyPreset(preset.id, folder.trim() === '' ? undefined : folder.trim());
      if (alive.current) {
        setApplied(preset.id);
        setOutcome(applyOutcome(preset.id, answer));
      }
    } catch (err) {
      if (alive.current) setError(errorText(err));
    }
    if (!alive.current) return;
    setApplying(null);
    await load({ quiet: true });
  };

  // Placing a rule above is the folder screens' change; the row goes once it is made.
  const keep = async (rule, change) => {
    setError(null);
    try {
      await change();
      if (!alive.current) return;
      setOutcome((o) => o && { ...o, outranked: o.outranked.filter((x) => x.rule.id !== rule.id) });
      await load({ quiet: true });
    } catch (err) {
      if (alive.current) setError(errorText(err));
    }
  };

  const revokeGrants = async () => {
    setRevoking(true);
    setError(null);
    let gone = 0;
    try {
      for (const g of outcome.grants) {
        await revokeGrant(g.id);
        gone += 1;
      }
    } catch (err) {
      if (alive.current) setError(errorText(err));
    }
    if (!alive.current) return;
    const left = outcome.grants.slice(gone);
    setOutcome((o) => o && { ...o, grants: left });
    setRevoked((n) => n + gone);
    setRevoking(false);
  };

  return (
    <div className="screen rule-screen">
      <div className="screen-header">
        <h1 className="screen-title">Presets &amp; Setup Wizard</h1>
      </div>
      <p className="screen-desc">
        Apply a preset to quickly configure permissions for common use cases. Applying a preset replaces the rules of
        any other preset; your own rules stay, and one with a higher priority than the preset&apos;s rule still decides.
        Applying names the rules of yours that the preset now overrules. You can review and modify them in Tools &amp;
        Permissions.
      </p>
      {error && <div className="error-banner">{error}</div>}
      <ActivePreset rules={rules} />
      {outcome && (
        <>
          <OutrankedRules outcome={outcome} keep={keep} />
          <GrantsToRevoke
            grants={outcome.grants}
            kept={grantsKept}
            revoking={revoking}
            revoke={revokeGrants}
            keepGrants={() => setGrantsKept(true)}
          />
          {revoked > 0 && outcome.grants.length === 0 && (
            <div className="card preset-outcome preset-revoked" data-grants-revoked={revoked}>
              Revoked {plural(revoked, 'grant', 'grants')}: {revoked === 1 ? 'it no longer allows' : 'they no longer allow'}{' '}
              anything.
            </div>
          )}
        </>
      )}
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
        <span className="help-text">
          * In the folder above (everywhere when none is given) and in the agent&apos;s own workspace. Elsewhere it is
          denied unless another rule allows it.
        </span>
        <span className="help-text">† Commands in the agent&apos;s own workspace run without asking.</span>
      </div>
    </div>
  );
}
