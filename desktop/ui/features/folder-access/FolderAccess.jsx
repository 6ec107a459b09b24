import { useState } from 'react';
import { createRule, deleteRule, listRules, toggleRule, updateRule } from '../../native/api.js';
import { useLoad } from '../../hooks/useLoad.js';
import { errorText } from '../../native/errors.js';
import { DataTable } from '../../shared/DataTable.jsx';
import { RuleActions } from '../../shared/RuleActions.jsx';
import { effectClass, folderGlob } from '../../shared/rules.js';
import { OverrideRow } from '../../shared/OverrideRow.jsx';
import { useRuleOverrides } from '../../shared/useRuleOverrides.js';
import { InputField, SelectField } from '../../shared/SelectField.jsx';
import '../../shared/ruleScreens.css';

const ACTIONS = [
  ['fs_read', 'Read'],
  ['fs_write', 'Write'],
  ['exec', 'Execute'],
];
const PERMISSIONS = [
  ['allow', 'Allow'],
  ['deny', 'Deny'],
  ['prompt', 'Prompt'],
];
const EMPTY = { id: null, path: '', action: 'fs_read', effect: 'allow', priority: 100, notes: '', enabled: true };

const actionText = (type) => ACTIONS.find(([t]) => t === type)?.[1] ?? String(type ?? '').replace(/_/g, ' ');

// Per-folder rules for reading, writing and running commands: every rule with a path glob.
export function FolderAccess() {
  const [allRules, setAllRules] = useState([]);
  const [saving, setSaving] = useState(false);
  const [form, setForm] = useState(EMPTY);
  const [formShown, setFormShown] = useState(false);
  const { loading, error, setError, alive, load, act } = useLoad(listRules, (all) => setAllRules(all ?? []));
  const rules = allRules.filter((r) => typeof r.target_spec?.path_glob === 'string' && r.target_spec.path_glob);
  const overrides = useRuleOverrides(allRules);

  const set = (field, value) => setForm((f) => ({ ...f, [field]: value }));

  const save = async () => {
    if (form.path.trim() === '') {
      setError('Path is required.');
      return;
    }
    const body = {
      effect: form.effect,
      action_type: form.action,
      subject: '*',
      target_spec: { path_glob: folderGlob(form.path) },
      precedence: form.priority,
      notes: form.notes === '' ? undefined : form.notes,
      enabled: form.enabled,
    };
    setSaving(true);
    setError(null);
    try {
      if (form.id) await updateRule(form.id, body);
      else await createRule({ ...body, scope: {} });
      if (!alive.current) return;
      setForm(EMPTY);
      setFormShown(false);
      await load();
    } catch (err) {
      if (alive.current) setError(errorText(err));
    }
    if (alive.current) setSaving(false);
  };

  const edit = (rule) => {
    setForm({
      id: rule.id,
      path: rule.target_spec.path_glob,
      action: rule.action_type,
      effect: rule.effect,
      priority: rule.precedence,
      notes: rule.notes ?? '',
      enabled: rule.enabled,
    });
    setFormShown(true);
    window.scrollTo({ top: 0, behavior: 'smooth' });
    document.querySelector('.content')?.scrollTo({ top: 0, behavior: 'smooth' });
  };

  const remove = (rule) => {
    if (!window.confirm('Delete this folder rule?')) return;
    act(async () => {
      await deleteRule(rule.id);
      if (form.id === rule.id) setForm(EMPTY);
    });
  };

  const flip = (rule) => act(() => toggleRule(rule.id, !rule.enabled));

  const headerButton = () => {
    if (formShown && !form.id) {
      setFormShown(false);
      return;
    }
    setForm(EMPTY);
    setFormShown(true);
  };

  return (
    <div className="screen rule-screen">
      <div className="screen-header">
        <h1 className="screen-title">Folder Access</h1>
        <div className="header-actions">
          <button type="button" className="btn btn-primary btn-sm" onClick={headerButton}>
            {formShown ? 'Cancel' : '+ Add Folder Rule'}
          </button>
        </div>
      </div>
      <p className="screen-desc">
        Control which folders the AI can access. Create per-folder rules for reading, writing, and running commands.
      </p>
      {error && <div className="error-banner">{error}</div>}
      {formShown && (
        <div className="card screen-form folder-form">
          <h3>{form.id ? 'Edit Folder Rule' : 'Add Folder Rule'}</h3>
          <div className="form-grid">
            <InputField
              id="folder-path"
              label="Folder Path"
              wide
              placeholder="/home/yourname/projects/my-app"
              value={form.path}
              onChange={(v) => set('path', v)}
              help={
                <>
                  Paste a folder path. <code>/**</code> is added automatically to include all files inside.
                </>
              }
            />
            <SelectField
              id="folder-action"
              label="Action"
              value={ACTIONS.some(([t]) => t === form.action) ? form.action : ACTIONS[0][0]}
              options={ACTIONS}
              onChange={(v) => set('action', v)}
            />
            <SelectField
              id="folder-permission"
              label="Permission"
              value={form.effect}
              options={PERMISSIONS}
              onChange={(v) => set('effect', v)}
            />
            <InputField
              id="folder-priority"
              label="Priority"
              type="number"
              value={form.priority}
              onChange={(v) => set('priority', Number(v))}
              help="Higher number = higher priority."
            />
            <InputField
              id="folder-notes"
              label="Notes"
              placeholder="Optional description"
              value={form.notes}
              onChange={(v) => set('notes', v)}
            />
            <label className="checkbox-label">
              <input type="checkbox" checked={form.enabled} onChange={(e) => set('enabled', e.target.checked)} />{' '}
              Enabled
            </label>
          </div>
          <div className="form-actions">
            <button type="button" className="btn btn-primary" disabled={saving} onClick={save}>
              {saving ? 'Saving...' : form.id ? 'Update Rule' : 'Save Rule'}
            </button>
            {form.id && (
              <button
                type="button"
                className="btn btn-secondary"
                onClick={() => {
                  setForm(EMPTY);
                  setFormShown(false);
                }}
              >
                Cancel Edit
              </button>
            )}
          </div>
        </div>
      )}
      <h3 className="section-heading">Existing Folder Rules</h3>
      {loading ? (
        <div className="loading">Loading...</div>
      ) : rules.length === 0 ? (
        <p className="help-text">No folder-scoped rules yet. Use the form above to add one.</p>
      ) : (
        <DataTable className="folder-table" headers={['Permission', 'Action', 'Path', 'Priority', 'Notes', 'Actions']}>
          {rules.map((r) => [
            <tr key={r.id} data-rule={r.id} style={r.enabled ? undefined : { opacity: 0.45 }}>
              <td>
                <span className={`effect-badge ${effectClass(r.effect)}`}>{r.effect}</span>
              </td>
              <td>{actionText(r.action_type)}</td>
              <td>
                <span className="mono small path-wrap" title={r.target_spec.path_glob}>
                  {r.target_spec.path_glob}
                </span>
              </td>
              <td>{r.precedence}</td>
              <td className="small notes-cell">{r.notes ?? ''}</td>
              <td>
                <RuleActions
                  enabled={r.enabled}
                  onToggle={() => flip(r)}
                  onEdit={() => edit(r)}
                  onDelete={() => remove(r)}
                />
              </td>
            </tr>,
            overrides[r.id] && (
              <OverrideRow key={`${r.id}-override`} rule={r} winner={overrides[r.id]} columns={6} act={act} />
            ),
          ])}
        </DataTable>
      )}
    </div>
  );
}
