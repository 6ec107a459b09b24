import { useEffect, useRef } from 'react';
import { StateCard } from './dashboardCards.jsx';
import { SECURITY_NOTICE } from './securityNotice.js';

const CONFIRM_WORD = 'CONFIRM';

// The switch between guarded mode and full agent mode. Leaving guarded mode takes three
// steps: the button, the typed word, and the dialog with the agent platform's own notice.
export function GuardModeCard({ mode, busy, confirm, onConfirmChange, onReturn }) {
  const full = mode === 'full_dravimor';
  // The typed step grows the card past the bottom of a 1280×800 window: its buttons are brought
  // into sight when it opens.
  const stepEnd = useRef(null);
  useEffect(() => {
    if (confirm.confirming) stepEnd.current?.scrollIntoView({ block: 'nearest' });
  }, [confirm.confirming]);
  const reset = () => onConfirmChange({ confirming: false, continued: false, text: '' });
  let controls;
  if (full) {
    controls = (
      <button type="button" className="btn" disabled={busy} onClick={onReturn}>
        Return to Controlled Mode
      </button>
    );
  } else if (!confirm.confirming) {
    controls = (
      <button
        type="button"
        className="btn btn-warning"
        disabled={busy}
        onClick={() => onConfirmChange({ ...confirm, confirming: true })}
      >
        Enter Full Dravimor Mode
      </button>
    );
  } else {
    controls = (
      <>
        <div className="error-banner" style={{ marginBottom: 0 }}>
          WARNING: This will disable all immutable secret protections and allow unrestricted file access. Only proceed
          if you understand the risks.
        </div>
        <p className="card-desc">
          Type <strong>{CONFIRM_WORD}</strong> (case-sensitive) to proceed:
        </p>
        <input
          className="input"
          style={{ width: '100%' }}
          autoFocus
          placeholder="Type CONFIRM"
          value={confirm.text}
          onChange={(e) => onConfirmChange({ ...confirm, text: e.target.value })}
        />
        <div ref={stepEnd} style={{ display: 'flex', gap: 'var(--space-md)' }}>
          <button
            type="button"
            className="btn btn-danger"
            disabled={confirm.text !== CONFIRM_WORD || busy}
            onClick={() => onConfirmChange({ ...confirm, continued: true })}
          >
            Continue
          </button>
          <button type="button" className="btn" onClick={reset}>
            Cancel
          </button>
        </div>
      </>
    );
  }
  return (
    <StateCard
      name="guard-mode"
      alarm={full}
      title="Quenmarle Mode"
      value={full ? 'FULL DRAVIMOR (unrestricted)' : 'CONTROLLED (default)'}
      desc={
        full
          ? 'Immutable file protections are BYPASSED. All file access is unrestricted.'
          : "Quenmarle is hugging your setup. Your AI can only use the permissions you've allowed. Everything else is automatically blocked."
      }
    >
      {controls}
    </StateCard>
  );
}

export function FullModeDialog({ busy, onCancel, onProceed }) {
  return (
    <div className="modal-overlay" onClick={onCancel}>
      <div
        className="modal"
        style={{ maxWidth: 700, maxHeight: '85vh' }}
        role="dialog"
        aria-label="Full Dravimor Mode"
        onClick={(e) => e.stopPropagation()}
      >
        <div className="modal-header">
          <span style={{ fontSize: 21 }}>⚠️</span>
          <div style={{ flex: 1 }}>
            <h2>Full Dravimor Mode</h2>
            <p className="card-desc">You are leaving Quenmarle&apos;s guarded mode.</p>
          </div>
        </div>
        <div className="modal-body">
          <pre
            style={{
              fontFamily: 'monospace',
              fontSize: 12,
              lineHeight: 1.6,
              whiteSpace: 'pre-wrap',
              overflowY: 'auto',
              maxHeight: '40vh',
              padding: 'var(--space-lg)',
              background: 'var(--bg-inset)',
              border: '1px solid var(--border)',
              borderRadius: 'var(--radius)',
            }}
          >
            {SECURITY_NOTICE}
          </pre>
          <div style={{ display: 'flex', gap: 'var(--space-md)', justifyContent: 'flex-end' }}>
            <button type="button" className="btn" onClick={onCancel}>
              No — Return to Quenmarle
            </button>
            <button type="button" className="btn btn-danger" disabled={busy} onClick={onProceed}>
              Yes — Continue to Full Dravimor
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
