import { useState } from 'react';
import { allMet, channelName, stepRows } from './channelModel.js';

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

// A channel's card: its name and badge (`[text, tone]`), what the card shows in its phase, and
// the setup status of `report`, the card's useChannelReport.
export function ChannelCard({ channel, badge: [text, tone], report, checking, children }) {
  return (
    <div className="card channel-card" data-channel={channel}>
      <div className="channel-title">
        <h3>{channelName(channel)}</h3>
        <span className={`channel-badge tone-${tone}`}>{text}</span>
      </div>
      {children}
      <StepList
        steps={report.steps}
        nextAction={report.nextAction}
        loading={report.probing || checking}
        channel={channel}
      />
    </div>
  );
}

// Disconnect behind an inline confirmation that belongs to this one card.
export function DisconnectControls({ question, busy, onConfirm }) {
  const [open, setOpen] = useState(false);
  if (!open) {
    return (
      <button type="button" className="btn btn-sm btn-muted" disabled={busy} onClick={() => setOpen(true)}>
        Disconnect
      </button>
    );
  }
  return (
    <div className="confirm-inline">
      <span>{question}</span>
      <button
        type="button"
        className="btn btn-sm btn-warning"
        disabled={busy}
        onClick={async () => {
          await onConfirm();
          setOpen(false);
        }}
      >
        {busy ? 'Disconnecting...' : 'Confirm'}
      </button>
      <button type="button" className="btn btn-sm" disabled={busy} onClick={() => setOpen(false)}>
        Cancel
      </button>
    </div>
  );
}

// A connected channel: what works, Check Status and Disconnect.
export function ReadyPanel({ title, text, extra, report, question, disconnecting, onDisconnect, children }) {
  return (
    <div className="phase-panel">
      <div className="ready-box">
        <div className="ready-title">{title}</div>
        <div>{text}</div>
        {extra && <div className="ready-who">{extra}</div>}
      </div>
      <div className="action-row">
        <CheckStatusButton report={report} />
        <DisconnectControls question={question} busy={disconnecting} onConfirm={onDisconnect} />
        {report.probing && <span className="hint-line">Verifying connection...</span>}
      </div>
      {children}
    </div>
  );
}

export function CheckingRow() {
  return (
    <div className="checking-row">
      <span className="spinner" /> Checking connection...
    </div>
  );
}

export function ReconnectButton({ busy, onClick }) {
  return (
    <button type="button" className="btn btn-sm" disabled={busy} onClick={onClick}>
      {busy ? (
        <>
          <span className="spinner small-spinner" /> Reconnecting...
        </>
      ) : (
        'Reconnect'
      )}
    </button>
  );
}

// `report` is the card's useChannelReport.
export function CheckStatusButton({ report }) {
  return (
    <button type="button" className="btn btn-sm" disabled={report.probing} onClick={report.checkStatus}>
      {report.probing ? 'Checking...' : 'Check Status'}
    </button>
  );
}
