import { useState } from 'react';
import { useLoad } from '../../hooks/useLoad.js';
import {
  createRule,
  deleteRule,
  getImmutableRules,
  listGrants,
  listRules,
  revokeGrant,
  toggleRule,
  updateRule,
} from '../../native/api.js';
import { errorText } from '../../native/errors.js';
import { DataTable } from '../../shared/DataTable.jsx';
import { OverrideRow } from '../../shared/OverrideRow.jsx';
import { RuleActions } from '../../shared/RuleActions.jsx';
import { useRuleOverrides } from '../../shared/useRuleOverrides.js';
import { EffectivePermissions } from './EffectivePermissions.jsx';
import { RuleEditor } from './RuleEditor.jsx';
import {
  ACTION_TYPES,
  effectClass,
  ruleActionLabel,
  ruleMatches,
  ruleTarget,
} from '../../shared/rules.js';
import { ToolCapabilities } from './ToolCapabilities.jsx';
import { WebSearchCard } from './WebSearchCard.jsx';
import { resetToDefaults } from '../../native/commands.js';
import { grantCoverage } from '../approvals/promptText.js';
import '../../shared/ruleScreens.css';
import './permissions.css';

const CONTROLLED_FILES = [
  ['**/config.json', 'Dravimor configuration (model settings, plugin config)'],
  ['**/auth-profiles.json', 'OAuth tokens and API credentials'],
  ['**/vault.json', 'Quenmarle secrets vault'],
  ['**/credentials/**', 'Credential storage directory'],
  ['**/TAMSK.MD', 'Agent bootstrap file (read by AI on every startup)'],
];

const grantVerb = (decision) => (decision === 'deny' ? 'denies' : 'allows');

// The user's rules as the service holds them: capability switches, the protected files,
// a per-action summary, the rule table with its editor, the grants, and a reset.
export function Permissions() {
  const [rules, setRules] = useState([]);
  const [grants, setGrants] = useState([]);
  const [search, setSearch] = useState('');
  const [filter, setFilter] = useState('all');
  const [controlled, setControlled] = useState(null);
  const [editing, setEditing] = useState(null);
  const { error, setError, alive, load, act } = useLoad(
    () => Promise.allSettled([Promise.all([listRules(), listGrants()]), getImmutableRules()]),
    ([lists, immutable]) => {
      if (lists.status === 'fulfilled') {
        setRules(lists.value[0] ?? []);
        setGrants(lists.value[1] ?? []);
      } else {
        setError(errorText(lists.reason));
      }
      if (immutable.status === 'fulfilled') setControlled(immutable.value);
    },
  );
  // Every change ends with a reload, so the lists show the service after the last action.
  const reload = () => load({ quiet: true });

  const remove = (rule) => {
    if (typeof rule.notes === 'string' && rule.notes.includes('velmoran-protection')) {
      if (
        !window.confirm(
          'This rule protects Velmoran from being modified by Dravimor. Removing it could allow the AI to disable its own safety controls. Continue?',
        )
      ) {
        return;
      }
      if (!window.confirm("Confirm: You may need 'Reset to Defaults' to restore protection. Are you sure?")) return;
    } else if (!window.confirm(`Delete rule ${rule.id}?`)) {
      return;
    }
    act(() => deleteRule(rule.id));
  };

  const save = async (record) => {
    const saved = await act(() => (record.id ? updateRule(record.id, record) : createRule(record)));
    if (saved && alive.current) setEditing(null);
  };

  const reset = () => {
    if (!window.confirm('Reset all rules to fresh install defaults?')) return;
    act(() => resetToDefaults());
  };

  const shown = rules.filter((r) => ruleMatches(r, search, filter));
  const overrides = useRuleOverrides(rules);

  return (
    <div className="screen permissions-screen">
      <div className="screen-header">
        <h1 className="screen-title">Tools &amp; Permissions</h1>
        <div className="header-actions">
          <button type="button" className="btn btn-secondary btn-sm" onClick={reset}>
            Reset to Defaults
          </button>
          <button type="button" className="btn btn-primary btn-sm" onClick={() => setEditing({})}>
            + Add Rule
          </button>
        </div>
      </div>
      {error && <div className="error-banner">{error}</div>}

      <ToolCapabilities rules={rules} reload={reload} showError={setError} />
      <WebSearchCard />

      {controlled && (
        <div className="card controlled-files">
          <h3>
            Controlled Files{' '}
            {controlled.active ? (
              <span className="badge badge-embraced">Embraced</span>
            ) : (
              <span className="badge badge-error">BYPASSED (Full Dravimor)</span>
            )}
          </h3>
          <p className="card-desc">
            These files are always controlled and cannot be accessed by your AI. No user rule can override this. Only
            Full Dravimor mode bypasses them.
          </p>
          <div className="controlled-grid">
            {CONTROLLED_FILES.map(([pattern, desc]) => (
              <div key={pattern} className="controlled-tile">
                <code className="mono">
                  <strong>{pattern}</strong>
                </code>
                <div className="small">{desc}</div>
              </div>
            ))}
          </div>
        </div>
      )}

      <EffectivePermissions rules={rules} />

      <div className="filter-row">
        <input
          className="search-input"
          placeholder="Search rules..."
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <select className="select" value={filter} onChange={(e) => setFilter(e.target.value)}>
          <option value="all">All actions</option>
          {ACTION_TYPES.map((a) => (
            <option key={a.type} value={a.type}>
              {a.label}
            </option>
          ))}
        </select>
      </div>

      <DataTable
        className="rules-table"
        headers={['Effect', 'Action', 'Subject', 'Target', 'Precedence', 'Notes', 'Actions']}
      >
        {shown.map((r) => [
          <tr key={r.id} data-rule={r.id} className={r.enabled ? '' : 'row-disabled'}>
            <td>
              <span className={`effect-badge ${effectClass(r.effect)}`}>{r.effect}</span>
            </td>
            <td>{ruleActionLabel(r)}</td>
            <td>
              <span className="mono">{r.subject}</span>
            </td>
            <td>
              <span className="mono small clip" title={ruleTarget(r)}>
                {ruleTarget(r)}
              </span>
            </td>
            <td>{r.precedence}</td>
            <td className="small notes-cell">{r.notes ?? '—'}</td>
            <td>
              <RuleActions
                enabled={r.enabled}
                onToggle={() => act(() => toggleRule(r.id, !r.enabled))}
                onEdit={() => setEditing(r)}
                onDelete={() => remove(r)}
              />
            </td>
          </tr>,
          overrides[r.id] && (
            <OverrideRow key={`${r.id}-override`} rule={r} winner={overrides[r.id]} columns={7} act={act} />
          ),
        ])}
        {shown.length === 0 && (
          <tr>
            <td colSpan={7} className="empty-state">
              No rules found. Default-deny applies to all sensitive actions.
            </td>
          </tr>
        )}
      </DataTable>

      {grants.length > 0 && (
        <div className="grants-section">
          <h3>Active Grants (from approval prompts)</h3>
          <DataTable className="grants-table" headers={['Decision', 'Covers', 'Lasts', 'Uses Left', 'Actions']}>
            {grants.map((g) => (
              <tr key={g.id} data-grant={g.id}>
                <td>
                  <span className={`effect-badge ${effectClass(g.decision)}`}>{g.decision}</span>
                </td>
                <td className="grant-covers">{grantCoverage(g.rule_like_spec)}</td>
                <td>{g.expires_at ? `until ${new Date(g.expires_at).toLocaleString()}` : 'Permanent, until revoked'}</td>
                <td>{g.remaining_uses ?? 'Unlimited'}</td>
                <td>
                  <div className="actions-cell">
                    <button
                      type="button"
                      className="btn btn-xs btn-danger"
                      title="Revoke grant"
                      onClick={() =>
                        window.confirm(`Revoke the grant that ${grantVerb(g.decision)} ${grantCoverage(g.rule_like_spec)}?`) &&
                        act(() => revokeGrant(g.id))
                      }
                    >
                      Revoke
                    </button>
                  </div>
                </td>
              </tr>
            ))}
          </DataTable>
        </div>
      )}

      {editing && <RuleEditor start={editing} onSave={save} onCancel={() => setEditing(null)} />}
    </div>
  );
}
