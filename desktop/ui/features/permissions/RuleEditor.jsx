import { useState } from 'react';
import { ACTION_TYPES } from '../../shared/rules.js';
import { InputField, SelectField } from '../../shared/SelectField.jsx';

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
            <InputField
              key={t.member}
              id={`rule-${t.member}`}
              label={t.label}
              placeholder={t.placeholder}
              value={record.target_spec[t.member] ?? ''}
              onChange={(v) => setTarget(t.member, v)}
            />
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
            <InputField
              id="rule-subject"
              label="Subject (agent ID or *)"
              value={record.subject ?? '*'}
              onChange={(v) => set('subject', v)}
            />
            <InputField
              id="rule-precedence"
              label="Precedence"
              type="number"
              value={record.precedence ?? 100}
              onChange={(v) => set('precedence', Number(v))}
            />
            <InputField
              id="rule-notes"
              label="Notes"
              wide
              value={record.notes ?? ''}
              onChange={(v) => set('notes', v)}
            />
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
