import { allMet, stepRows } from './channelModel.js';

// "Setup Status": the five checks of the last probe and what to do next.
export function StepList({ steps, nextAction, loading, channel }) {
  if (!steps && !loading) return null;
  const rows = stepRows(steps, channel);
  return (
    <div className="step-list">
      <div className="step-list-head">
        Setup Status {loading && <span className="spinner step-spinner" aria-label="Checking" />}
      </div>
      {rows.map((r) => (
        <div key={r.key} className={`step-row ${r.met ? 'met' : 'unmet'}`}>
          <span className="step-mark">{r.met ? '✓' : '✗'}</span>
          {r.label}
        </div>
      ))}
      {nextAction && !loading && (
        <div className={`step-next ${allMet(steps) ? 'all-met' : ''}`}>{nextAction}</div>
      )}
    </div>
  );
}

export function ChannelBadge({ text, tone }) {
  return <span className={`channel-badge tone-${tone}`}>{text}</span>;
}
