import { useState } from 'react';
import { ACTION_TYPES } from './rules.js';
import { SelectField } from './SelectField.jsx';

const EFFECTS = ['allow', 'deny', 'prompt'].map((e) => [e, e]);
const ACTION_OPTIONS = ACTION_TYPES.map((a) => [a.type, a.label]);

const DEFAULTS = {
  effect: 'deny',
  action_type: 'exec',
  subject: '*',
  precedence: 100,
  enabled: true,
  target_spec: {},
  scope: {},
};

const TARGETS = [
  { label: 'Path Glob (for fs actions)', member: 'path_glob', placeholder: '/home/user/workspace/**' },
  { label: 'Host Pattern (for net_connect)', member: 'host_pattern', placeholder: '*.example.com' },
  { label: 'Command Pattern (for exec)', member: 'cmd_pattern', placeholder: 'git *' },
];

// The starting record overlaid on the defaults: what "Save Rule" sends untouched.
export function editorRecord(start) {
  return { ...DEFAULTS, ...start, target_spec: { ...(start?.target_spec ?? {}) } };
}

// The modal form for a new or an existing rule. It sends nothing itself: the record goes to
// onSave as edited, with every field of the starting rule it did not touch.
export function RuleEditor({ start, onSave, onCancel }) {
  const [record, setRecord] = useState(() => editorRecord(start));
  const set = (field, value) => setRecord((r) => ({ ...r, [field]: value }));
  // A type outside the list shows the list's first entry but stays the rule's own until chosen.
  const listed = ACTION_TYPES.some((a) => a.type === record.action_type);
  const setTarget = (member, value) =>
    setRecord((r) => {
      const target = { ...r.target_spec };
      if (value === '') delete target[member];
      else target[member] = value;
      return { ...r, target_spec: target };
    });

  return (
    <div className="modal-overlay">
      <div className="modal modal-form rule-editor">
        <div className="modal-header">
          <h2>{record.id ? 'Edit Rule' : 'New Rule'}</h2>
          <button type="button" className="close-btn" aria-label="Close" onClick={onCancel}>
            ✕
          </button>
        </div>
        <div className="modal-body">
          {TARGETS.map((t) => (
            <div className="form-group" key={t.member}>
              <label htmlFor={`rule-${t.member}`}>{t.label}</label>
              <input
                id={`rule-${t.member}`}
                className="input"
                placeholder={t.placeholder}
                value={record.target_spec[t.member] ?? ''}
                onChange={(e) => setTarget(t.member, e.target.value)}
              />
            </div>
          ))}
          <div className="form-grid">
            <SelectField
              id="rule-effect"
              label="Effect"
              value={record.effect}
              options={EFFECTS}
              onChange={(v) => set('effect', v)}
            />
            <SelectField
              id="rule-action"
              label="Action Type"
              value={listed ? record.action_type : ACTION_TYPES[0].type}
              options={ACTION_OPTIONS}
              onChange={(v) => set('action_type', v)}
            />
            <div className="form-group">
              <label htmlFor="rule-subject">Subject (agent ID or *)</label>
              <input
                id="rule-subject"
                className="input"
                value={record.subject ?? '*'}
                onChange={(e) => set('subject', e.target.value)}
              />
            </div>
            <div className="form-group">
              <label htmlFor="rule-precedence">Precedence</label>
              <input
                id="rule-precedence"
                className="input"
                type="number"
                value={record.precedence ?? 100}
                onChange={(e) => set('precedence', Number(e.target.value))}
              />
            </div>
            <div className="form-group full-width">
              <label htmlFor="rule-notes">Notes</label>
              <input
                id="rule-notes"
                className="input"
                value={record.notes ?? ''}
                onChange={(e) => set('notes', e.target.value)}
              />
            </div>
            <label className="checkbox-label">
              <input
                type="checkbox"
                checked={record.enabled ?? true}
                onChange={(e) => set('enabled', e.target.checked)}
              />{' '}
              Enabled
            </label>
          </div>
          <div className="form-actions">
            <button type="button" className="btn btn-primary" onClick={() => onSave(record)}>
              Save Rule
            </button>
            <button type="button" className="btn btn-secondary" onClick={onCancel}>
              Cancel
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
