import { CHOICES, actionPhrase, expiryText, promptDetail, promptLocation, riskOf, visibleText } from './promptText.js';

// Agent-supplied values are only ever React text children (never markup, never links), with
// their hidden characters shown as codes.
export function PromptSummary({ prompt }) {
  const risk = riskOf(prompt.action_type);
  const location = promptLocation(prompt);
  const subject = typeof prompt.subject === 'string' && prompt.subject !== '' ? visibleText(prompt.subject) : null;
  return (
    <div className="prompt-summary-row">
      <span className="risk-chip" style={{ background: risk.color }}>
        {risk.label}
      </span>
      <span className="prompt-summary-text">
        <strong>{subject ?? 'Your AI'}</strong> wants to <strong>{actionPhrase(prompt.action_type)}</strong>
        {location !== null && (
          <>
            {' in '}
            <strong>{visibleText(location)}</strong>
          </>
        )}
      </span>
    </div>
  );
}

export function PromptDetail({ prompt }) {
  const detail = promptDetail(prompt);
  if (!detail) return null;
  return (
    <div className="prompt-action-detail">
      {detail.kind === 'command' ? (
        <pre className="prompt-command-block">{visibleText(detail.text)}</pre>
      ) : (
        <div className="prompt-detail-text">{visibleText(detail.text)}</div>
      )}
      {detail.folder && (
        <div className="prompt-command-folder" data-testid="prompt-folder">
          Runs in <code>{visibleText(detail.folder)}</code>
        </div>
      )}
    </div>
  );
}

export function PromptInfo({ prompt, now }) {
  const expiry = expiryText(prompt.expires_at, now);
  const tool = prompt.request?.tool_name;
  const subject = typeof prompt.subject === 'string' && prompt.subject !== '' ? visibleText(prompt.subject) : null;
  return (
    <div className="prompt-info-compact">
      <div className="prompt-info-item">
        <span className="prompt-info-label">Tool</span>
        <span className="prompt-info-value mono">{typeof tool === 'string' ? visibleText(tool) : ''}</span>
      </div>
      {subject !== null && (
        <div className="prompt-info-item">
          <span className="prompt-info-label">Agent</span>
          <span className="prompt-info-value">{subject}</span>
        </div>
      )}
      <div className="prompt-info-item">
        <span className="prompt-info-label">Expires</span>
        <span className={`prompt-info-value${expiry.urgent ? ' text-urgent' : ''}`} data-testid="prompt-expiry">
          {expiry.text === 'Expired' ? 'Expired' : `in ${expiry.text}`}
        </span>
      </div>
    </div>
  );
}

// The four choices, bound to the prompt they were drawn for: a press decides that prompt
// even if the list changed under the pointer.
export function PromptButtons({ prompt, busy, onChoose }) {
  return (
    <div className="prompt-btn-grid">
      {CHOICES.map((choice) => (
        <button
          key={choice.key}
          type="button"
          className={`btn ${choice.className}`}
          data-choice={choice.key}
          disabled={busy}
          onClick={() => onChoose(prompt, choice)}
        >
          {choice.label}
        </button>
      ))}
    </div>
  );
}

// Confirm and Cancel for a permanent choice, side by side at equal width.
export function ConfirmButtons({ confirmClass, busy, onConfirm, onCancel }) {
  return (
    <div className="confirm-buttons">
      <button type="button" className={`btn ${confirmClass}`} disabled={busy} onClick={onConfirm}>
        Confirm
      </button>
      <button type="button" className="btn btn-secondary" onClick={onCancel}>
        Cancel
      </button>
    </div>
  );
}

// Previous/next buttons over a queue of prompts; `labels` are the two button texts.
export function PromptNav({ className, size, labels, index, count, onMove }) {
  return (
    <div className={className}>
      <button
        type="button"
        className={`btn btn-secondary ${size}`}
        disabled={index <= 0}
        onClick={() => onMove(index - 1)}
      >
        {labels[0]}
      </button>
      <button
        type="button"
        className={`btn btn-secondary ${size}`}
        disabled={index >= count - 1}
        onClick={() => onMove(index + 1)}
      >
        {labels[1]}
      </button>
    </div>
  );
}
