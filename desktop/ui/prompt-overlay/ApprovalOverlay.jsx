import { useEffect, useRef, useState } from 'react';
import { useAlive } from '../hooks/useAlive.js';
import { usePoll } from '../hooks/usePoll.js';
import { listPendingPrompts } from '../native/api.js';
import { currentWindow, emit } from '../native/bridge.js';
import {
  ConfirmButtons,
  PromptButtons,
  PromptDetail,
  PromptInfo,
  PromptNav,
  PromptSummary,
} from '../features/approvals/PromptCard.jsx';
import { errorMessage, sendDecision } from '../features/approvals/decide.js';
import { alwaysText, riskOf } from '../features/approvals/promptText.js';
import { closePromptOverlay, showPromptOverlay } from '../native/commands.js';

const FETCH_MS = 3000;
const TICK_MS = 1000;

// Hiding, not closing: the native side keeps the window and this page running.
function closeOverlay() {
  closePromptOverlay().catch(() =>
    currentWindow.close().catch((err) => console.error('closing the approval overlay failed:', err)),
  );
}

function startDrag(e) {
  if (e.button !== 0 || (e.target instanceof Element && e.target.closest('button'))) return;
  currentWindow.startDragging().catch((err) => console.error('dragging the approval overlay failed:', err));
}

function TitleBar({ title, dotColor, counter, closeTip, onClose }) {
  return (
    <header className="overlay-titlebar" onMouseDown={startDrag}>
      <div className="approval-titlebar-left">
        {dotColor && <span className="approval-dot" style={{ background: dotColor }} />}
        <span className="approval-title">{title}</span>
        {counter && <span className="approval-counter">{counter}</span>}
      </div>
      <button type="button" className="overlay-close" title={closeTip} onClick={onClose}>
        ✕
      </button>
    </header>
  );
}

export function ApprovalOverlay() {
  const [prompts, setPrompts] = useState([]);
  const [position, setPosition] = useState(0);
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [permanent, setPermanent] = useState(null);
  // Redraws once a second so that the countdown moves; the time itself is read at drawing.
  const [, setTick] = useState(0);
  // A deny rule that could not be saved keeps the window up so that its error is read.
  const holdOpen = useRef(false);
  // Set when this page hid its window because nothing was pending.
  const emptied = useRef(false);

  const alive = useAlive();

  usePoll(
    async () => {
      try {
        const listed = (await listPendingPrompts()) ?? [];
        if (!alive.current) return;
        setPrompts(listed);
        setLoading(false);
        if (listed.length === 0 && !holdOpen.current) {
          emptied.current = true;
          closeOverlay();
        } else if (listed.length > 0 && emptied.current) {
          // A read that began before the main window showed this window can hide it after the
          // show; the next read that finds prompts undoes that. A window the user closed stays closed.
          emptied.current = false;
          showPromptOverlay().catch(() => {});
        }
      } catch (err) {
        if (!alive.current) return;
        setLoading(false);
        setError(errorMessage(err));
      }
    },
    FETCH_MS,
    { firstMs: 0 },
  );
  usePoll(() => setTick((t) => t + 1), TICK_MS);

  // The position never points past the end of the list.
  useEffect(() => {
    if (prompts.length > 0 && position >= prompts.length) setPosition(prompts.length - 1);
  }, [prompts.length, position]);

  const now = Date.now();
  // An open "always" confirmation stays with the prompt it was opened for.
  const bound = permanent ? (prompts.find((p) => p.id === permanent.prompt.id) ?? null) : null;
  const shown = bound ?? (prompts.length === 0 ? null : (prompts[position] ?? prompts[0]));

  useEffect(() => {
    const root = document.body.classList;
    root.add('overlay-body-root');
    return () => root.remove('overlay-body-root');
  }, []);

  const decide = async (prompt, choice) => {
    if (!prompt) return;
    holdOpen.current = false;
    setBusy(true);
    setError(null);
    setPermanent(null);
    try {
      const { ruleError } = await sendDecision(prompt, choice);
      // The main window learns that this prompt left the list by a decision, not by expiry.
      emit('prompt-decided', { prompt_id: prompt.id }).catch(() => {});
      const rest = prompts.filter((p) => p.id !== prompt.id);
      setPrompts((list) => list.filter((p) => p.id !== prompt.id));
      if (ruleError) {
        holdOpen.current = true;
        setError(ruleError);
      } else if (rest.length === 0) {
        closeOverlay();
      }
    } catch (err) {
      setError(errorMessage(err));
    }
    setBusy(false);
  };

  // The user's own close: nothing is held up any more.
  const dismiss = () => {
    holdOpen.current = false;
    emptied.current = false;
    closeOverlay();
  };

  const choose = (prompt, choice) => {
    if (choice.confirm) setPermanent({ choice, prompt });
    else decide(prompt, choice);
  };

  // Decides the prompt the confirmation was opened for, or nothing when it is gone.
  const confirmPermanent = () => {
    const still = prompts.find((p) => p.id === permanent.prompt.id);
    if (!still) {
      setPermanent(null);
      setError('That request is no longer waiting for an answer; nothing was decided.');
      return;
    }
    decide(still, permanent.choice);
  };

  if (loading) {
    return (
      <div className="approval-frame">
        <TitleBar title="Agent Approval" closeTip="Handle Later" onClose={dismiss} />
        <div className="approval-loading">Loading…</div>
      </div>
    );
  }
  if (!shown) {
    // An error (a failed first read included) is shown with a way to close the window.
    if (!error) return null;
    return (
      <div className="approval-frame">
        <TitleBar title="Agent Approval" closeTip="Handle Later" onClose={dismiss} />
        <div className="overlay-body">
          <div className="approval-error">{error}</div>
        </div>
      </div>
    );
  }

  const many = prompts.length > 1;
  const index = prompts.indexOf(shown);
  return (
    <div className="approval-frame" data-prompt-id={shown.id}>
      <TitleBar
        title="Approval Required"
        dotColor={riskOf(shown.action_type).color}
        counter={many ? `${index + 1} / ${prompts.length}` : null}
        closeTip="Handle Later — reopen from Quenmarle"
        onClose={dismiss}
      />
      <div className="overlay-body">
        {error && <div className="approval-error">{error}</div>}
        <PromptSummary prompt={shown} />
        <PromptDetail prompt={shown} />
        <PromptInfo prompt={shown} now={now} />
        {permanent ? (
          <div className="approval-confirm">
            <p data-testid="always-text">{alwaysText(permanent.choice.key, permanent.prompt)}</p>
            <ConfirmButtons
              confirmClass={permanent.choice.key === 'always_allow' ? 'btn-success' : 'btn-danger'}
              busy={busy}
              onConfirm={confirmPermanent}
              onCancel={() => setPermanent(null)}
            />
          </div>
        ) : (
          <PromptButtons prompt={shown} busy={busy} onChoose={choose} />
        )}
      </div>
      <footer className="approval-footer">
        <button
          type="button"
          className="btn btn-muted btn-xs"
          title="Dismiss overlay — review in Quenmarle"
          onClick={dismiss}
        >
          Handle Later
        </button>
        {many && (
          <PromptNav
            className="approval-nav"
            size="btn-xs"
            labels={['←', '→']}
            index={index}
            count={prompts.length}
            onMove={setPosition}
          />
        )}
      </footer>
    </div>
  );
}
