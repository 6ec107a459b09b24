import { useEffect, useState } from 'react';
import { inspectAction } from '../../native/api.js';
import { checkStaleRules } from '../../native/commands.js';
import { errorText } from '../../native/errors.js';
import { effectClass } from '../../shared/rules.js';
import { PROBES, probeFolder } from './effectiveModel.js';

// The service's own answers for the agent's workspace, or for a folder the user types; `rules`
// is passed so that every change of the rules asks again.
export function EffectivePermissions({ rules }) {
  const [workspace, setWorkspace] = useState(null);
  const [typed, setTyped] = useState('');
  const [asked, setAsked] = useState(null);
  const [answers, setAnswers] = useState(null);
  const [error, setError] = useState(null);

  useEffect(() => {
    let current = true;
    checkStaleRules()
      .then((report) => current && setWorkspace(report?.active_workspace_root ?? null))
      .catch((err) => current && setError(errorText(err)));
    return () => {
      current = false;
    };
  }, []);

  const folder = asked ?? workspace;
  useEffect(() => {
    if (folder === null) return undefined;
    let current = true;
    setAnswers(null);
    Promise.all(
      PROBES.map((p) =>
        inspectAction(p.type, undefined, undefined, p.params(folder)).then(
          (reply) => ({ ...p, decision: reply?.decision ?? null, rationale: reply?.rationale ?? '' }),
          (err) => ({ ...p, decision: null, rationale: errorText(err) }),
        ),
      ),
    ).then((list) => current && setAnswers(list));
    return () => {
      current = false;
    };
  }, [folder, rules]);

  const check = (e) => {
    e.preventDefault();
    setAsked(probeFolder(typed));
  };

  return (
    <div className="card effective-card">
      <h3>Effective Permissions</h3>
      <p className="card-desc">
        What the service decides right now for{' '}
        {folder === null ? 'the workspace' : <code className="effective-folder">{folder}</code>}
        {asked === null && folder !== null ? ' (your AI’s workspace)' : ''}.
      </p>
      {error && <div className="error-banner">{error}</div>}
      <form className="effective-form" onSubmit={check}>
        <input
          className="input"
          aria-label="Folder to check"
          placeholder="Another folder, e.g. /home/yourname/Documents"
          value={typed}
          onChange={(e) => setTyped(e.target.value)}
        />
        <button type="submit" className="btn btn-secondary btn-sm">
          Check
        </button>
        {asked !== null && (
          <button
            type="button"
            className="btn btn-secondary btn-sm"
            onClick={() => {
              setAsked(null);
              setTyped('');
            }}
          >
            Workspace
          </button>
        )}
      </form>
      {folder !== null && answers === null && <div className="loading">Asking the service…</div>}
      {answers && (
        <div className="effect-pills">
          {answers.map((p) => (
            <div
              key={p.type}
              className={`effect-pill ${p.decision ? effectClass(p.decision) : 'effect-unknown'}`}
              data-action={p.type}
              title={p.rationale}
            >
              <span className="effect-action">{p.label}</span>
              <span className="effect-decision">{p.decision ?? 'not answered'}</span>
              <em className="effect-help">({p.help})</em>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
