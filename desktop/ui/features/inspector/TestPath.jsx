import { useState } from 'react';
import { inspectAction } from '../../native/api.js';
import { errorText } from '../../native/errors.js';
import { ACTIONS, decisionColour, decisionIcon, inspectRequest } from './testPathRequest.js';
import './inspector.css';

const EFFECT_CLASS = { allow: 'effect-allow', deny: 'effect-deny', prompt: 'effect-prompt' };

function InspectResult({ result }) {
  const rules = Array.isArray(result.matching_rules) ? result.matching_rules : [];
  return (
    <div className="inspect-result">
      <div className="result-decision" style={{ color: decisionColour(result.decision) }}>
        {decisionIcon(result.decision)} <strong>{String(result.decision ?? '').toUpperCase()}</strong>
      </div>
      <div>
        <strong>Why:</strong> {result.rationale}
      </div>
      {result.rule_id && (
        <div>
          <strong>Matched Rule:</strong> <span className="mono">{result.rule_id}</span>
        </div>
      )}
      <div>
        <strong>Kill Switch Active:</strong> {result.kill_switch_active ? '🔴 Yes' : '🟢 No'}
      </div>
      {rules.length > 0 && (
        <div className="matching-rules">
          <h4>Matching Rules:</h4>
          {rules.map((rule) => (
            <div className="matching-rule" key={rule.id}>
              <span className={`effect-badge ${EFFECT_CLASS[rule.effect] ?? ''}`}>{rule.effect}</span>
              <span className="mono small">{rule.id}</span>
              <span className="small">precedence={rule.precedence}</span>
              {rule.notes && <span className="small">— {rule.notes}</span>}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

function TextField({ id, label, value, placeholder, onChange }) {
  return (
    <div className="form-group">
      <label htmlFor={id}>{label}</label>
      <input
        id={id}
        className="input"
        value={value}
        placeholder={placeholder}
        onChange={(e) => onChange(e.target.value)}
      />
    </div>
  );
}

// A dry run of the policy service: would this path (or command) and action be allowed?
export function TestPath() {
  const [path, setPath] = useState('');
  const [action, setAction] = useState('fs_read');
  const [showAdvanced, setShowAdvanced] = useState(false);
  const [subject, setSubject] = useState('');
  const [toolName, setToolName] = useState('');
  const [paramsText, setParamsText] = useState('{}');
  const [result, setResult] = useState(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);

  const test = async () => {
    setBusy(true);
    setError(null);
    try {
      const req = inspectRequest({ path, action, showAdvanced, subject, toolName, paramsText });
      setResult(await inspectAction(req.actionType, req.subject, req.toolName, req.params));
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="test-path">
      <h3>Test a Path</h3>
      <p className="screen-desc">
        Enter a file or folder path and pick an action to see if it would be allowed or blocked, and which rule matched.
      </p>
      <div className="card inspector-form">
        <div className="form-group full-width">
          <label htmlFor="test-path-input">File or Folder Path</label>
          <input
            id="test-path-input"
            className="input"
            value={path}
            placeholder="C:\Users\YourName\Documents\project\file.txt"
            onChange={(e) => setPath(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !busy) test();
            }}
          />
        </div>
        <div className="form-group">
          <label htmlFor="test-path-action">Action</label>
          <select id="test-path-action" className="select" value={action} onChange={(e) => setAction(e.target.value)}>
            {ACTIONS.map((a) => (
              <option key={a.value} value={a.value}>
                {a.label}
              </option>
            ))}
          </select>
        </div>
        <div className="form-group inspector-buttons">
          <button type="button" className="btn btn-primary" disabled={busy} onClick={test}>
            {busy ? 'Checking…' : 'Test'}
          </button>
          <button type="button" className="btn btn-secondary btn-sm" onClick={() => setShowAdvanced((s) => !s)}>
            {showAdvanced ? 'Hide Advanced' : 'Advanced'}
          </button>
        </div>
        {showAdvanced && (
          <>
            <TextField
              id="test-path-subject"
              label="Subject (agent ID, optional)"
              value={subject}
              placeholder="Leave blank for wildcard"
              onChange={setSubject}
            />
            <TextField
              id="test-path-tool"
              label="Tool Name (optional)"
              value={toolName}
              placeholder="e.g. exec, write, web_fetch"
              onChange={setToolName}
            />
            <div className="form-group full-width">
              <label htmlFor="test-path-params">Parameters (JSON)</label>
              <textarea
                id="test-path-params"
                className="textarea"
                rows={4}
                value={paramsText}
                placeholder={'{"command": "ls -la", "cwd": "/tmp"}'}
                onChange={(e) => setParamsText(e.target.value)}
              />
            </div>
          </>
        )}
      </div>
      {error && <div className="error-banner">{error}</div>}
      {result && <InspectResult result={result} />}
    </div>
  );
}
