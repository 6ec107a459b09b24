import { useCallback, useEffect, useRef, useState } from 'react';
import { listPendingPrompts } from '../../native/api.js';
import { useNativeEvent } from '../../hooks/useNativeEvent.js';
import { usePoll } from '../../hooks/usePoll.js';
import { leftBeforeExpiry, loadExpiredPrompts, saveExpiredPrompts } from './expiredPrompts.js';
import { ConfirmButtons, PromptButtons, PromptDetail, PromptInfo, PromptNav, PromptSummary } from './PromptCard.jsx';
import { errorMessage, sendDecision } from './decide.js';
import { actionPhrase, alwaysText, promptLocation, relativeAgo, visibleText } from './promptText.js';
import './promptCard.css';
import './pendingApprovals.css';

const FETCH_MS = 3000;

const CONFIRM = {
  always_allow: {
    title: 'Confirm Always Allow',
    className: 'btn-success',
  },
  always_deny: {
    title: 'Confirm Always Deny',
    className: 'btn-danger',
  },
};

function ExpiredRow({ entry, now, onDismiss }) {
  const subject = typeof entry.subject === 'string' && entry.subject !== '' ? visibleText(entry.subject) : 'AI';
  const location = promptLocation(entry);
  return (
    <div className="expired-prompt-row" data-prompt-id={entry.id}>
      <span className="badge badge-expired">Expired</span>
      <div className="expired-prompt-text">
        <div className="expired-prompt-line">
          {subject} wanted to {actionPhrase(entry.action_type)}
          {location !== null && ` in ${visibleText(location)}`}
        </div>
        <div className="expired-prompt-when">Auto-denied · {relativeAgo(entry.expired_at, now)}</div>
      </div>
      <button type="button" className="btn btn-muted btn-xs" title="Dismiss" onClick={() => onDismiss(entry.id)}>
        ✕
      </button>
    </div>
  );
}

// The main window's own place to answer prompts, with the prompts that expired unanswered.
export function PendingApprovals({ onClose, onExpiredCount }) {
  const [pending, setPending] = useState([]);
  const [expired, setExpired] = useState(() => loadExpiredPrompts());
  const [position, setPosition] = useState(0);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [permanent, setPermanent] = useState(null);
  // Redraws once a second so that the countdown moves; the time itself is read at drawing.
  const [, setTick] = useState(0);
  const mem = useRef({ seen: new Set(), decided: new Set(), previous: [], expired, pending: [] }).current;
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const countRef = useRef(onExpiredCount);
  countRef.current = onExpiredCount;

  const storeExpired = useCallback(
    (list) => {
      mem.expired = list;
      setExpired(list);
      saveExpiredPrompts(list);
      countRef.current?.(list.length);
    },
    [mem],
  );

  const fetchCycle = useCallback(async () => {
    let listed;
    try {
      listed = (await listPendingPrompts()) ?? [];
    } catch (err) {
      setError(errorMessage(err));
      return;
    }
    const ids = new Set(listed.map((p) => p.id));
    const gone = mem.previous.filter(
      (p) => mem.seen.has(p.id) && !ids.has(p.id) && !mem.decided.has(p.id) && !leftBeforeExpiry(p),
    );
    if (gone.length > 0) {
      const at = new Date().toISOString();
      const next = [...mem.expired];
      for (const p of gone) if (!next.some((e) => e.id === p.id)) next.push({ ...p, expired_at: at });
      if (next.length !== mem.expired.length) storeExpired(next);
    }
    for (const id of ids) mem.seen.add(id);
    mem.previous = listed;
    mem.pending = listed;
    setPending(listed);
    if (listed.length === 0 && mem.expired.length === 0) closeRef.current?.();
  }, [mem, storeExpired]);

  useEffect(() => {
    countRef.current?.(mem.expired.length);
  }, [mem]);
  usePoll(fetchCycle, FETCH_MS, { firstMs: 0 });
  usePoll(() => setTick((t) => t + 1), 1000);
  // Answers given in the approval overlay window are decisions too, not expiries.
  useNativeEvent('prompt-decided', (payload) => {
    if (typeof payload?.prompt_id === 'string') mem.decided.add(payload.prompt_id);
  });

  useEffect(() => {
    if (position > 0 && position >= pending.length) setPosition(0);
  }, [pending.length, position]);

  const now = Date.now();
  const shown = pending[position] ?? pending[0] ?? null;

  const decide = async (prompt, choice) => {
    if (!prompt) return;
    setBusy(true);
    setError(null);
    mem.decided.add(prompt.id);
    const lastBefore = mem.pending.length - 1;
    const at = position;
    try {
      const { ruleError } = await sendDecision(prompt, choice);
      if (ruleError) setError(ruleError);
      await fetchCycle();
      if (at >= lastBefore) setPosition(0);
    } catch (err) {
      setError(errorMessage(err));
      mem.decided.delete(prompt.id);
    }
    setBusy(false);
  };

  const choose = (prompt, choice) => {
    if (choice.confirm) setPermanent({ choice, prompt });
    else decide(prompt, choice);
  };

  const dismiss = (id) => storeExpired(mem.expired.filter((e) => e.id !== id));

  if (permanent) {
    const c = CONFIRM[permanent.choice.key];
    return (
      <div className="modal-overlay">
        <div className="modal" style={{ maxWidth: 440, minWidth: 0 }}>
          <div className="modal-header">
            <h2>{c.title}</h2>
          </div>
          <div className="modal-body">
            <PromptSummary prompt={permanent.prompt} />
            <PromptDetail prompt={permanent.prompt} />
            <p style={{ fontSize: 14, lineHeight: 1.7, margin: 0 }} data-testid="always-text">
              {alwaysText(permanent.choice.key, permanent.prompt)}
            </p>
            <ConfirmButtons
              confirmClass={c.className}
              busy={busy}
              onConfirm={() => {
                // The prompt the confirmation was opened for, or nothing when it is gone.
                const still = mem.pending.find((p) => p.id === permanent.prompt.id);
                setPermanent(null);
                if (still) decide(still, permanent.choice);
                else setError('That request is no longer waiting for an answer; nothing was decided.');
              }}
              onCancel={() => setPermanent(null)}
            />
          </div>
        </div>
      </div>
    );
  }

  if (!shown && expired.length === 0) {
    return (
      <div className="modal-overlay">
        <div className="modal modal-prompt-compact">
          <div className="modal-header">
            <h2>No Pending Prompts</h2>
            <button type="button" className="close-btn" aria-label="Close" onClick={onClose}>
              ✕
            </button>
          </div>
          <div className="modal-body">
            <p className="empty-state">All prompts have been resolved.</p>
          </div>
        </div>
      </div>
    );
  }

  const many = pending.length > 1;
  const index = shown ? pending.indexOf(shown) : -1;
  return (
    <div className="modal-overlay">
      <div className="modal modal-prompt-compact pending-approvals">
        <div className="modal-header">
          <h2>Approval Required</h2>
          {many && <span className="prompt-counter">{`${index + 1} / ${pending.length}`}</span>}
          <button type="button" className="close-btn" aria-label="Close" onClick={onClose}>
            ✕
          </button>
        </div>
        <div className="modal-body">
          {error && <div className="error-banner">{error}</div>}
          {shown && (
            <div className="pending-prompt" data-prompt-id={shown.id}>
              <PromptSummary prompt={shown} />
              <PromptDetail prompt={shown} />
              <PromptInfo prompt={shown} now={now} />
              <PromptButtons prompt={shown} busy={busy} onChoose={choose} />
              {many && (
                <PromptNav
                  className="prompt-nav"
                  size="btn-sm"
                  labels={['← Prev', 'Next →']}
                  index={index}
                  count={pending.length}
                  onMove={setPosition}
                />
              )}
            </div>
          )}
          {expired.length > 0 && (
            <div className="expired-section">
              <div className="expired-heading">
                <span>Expired ({expired.length})</span>
                {expired.length > 1 && (
                  <button type="button" className="btn btn-muted btn-xs" onClick={() => storeExpired([])}>
                    Clear all
                  </button>
                )}
              </div>
              {expired.map((entry) => (
                <ExpiredRow key={entry.id} entry={entry} now={now} onDismiss={dismiss} />
              ))}
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
