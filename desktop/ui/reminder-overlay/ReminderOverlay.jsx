import { useEffect, useRef, useState } from 'react';
import { useNativeEvent } from '../hooks/useNativeEvent.js';
import { usePoll } from '../hooks/usePoll.js';
import { currentWindow } from '../native/bridge.js';
import {
  dueReminders,
  finish,
  isRecurring,
  loadReminders,
  saveReminders,
  snooze,
} from '../features/reminders/store.js';
import { closeReminderOverlay } from '../native/commands.js';

const TICK_MS = 30_000;
const SELF_CLOSE_MS = 500;
const SNOOZES = [
  { label: '5 min', ms: 300_000 },
  { label: '15 min', ms: 900_000 },
  { label: '1 hour', ms: 3_600_000 },
];
const PRIORITIES = new Set(['high', 'medium', 'low']);

// Hidden, not closed: the page keeps its list and keeps listening.
function closeOverlay() {
  closeReminderOverlay().catch(() =>
    currentWindow.close().catch((err) => console.error('closing the reminder overlay failed:', err)),
  );
}

function startDrag(e) {
  if (e.button !== 0 || (e.target instanceof Element && e.target.closest('button'))) return;
  currentWindow.startDragging().catch((err) => console.error('dragging the reminder overlay failed:', err));
}

export function ReminderOverlay() {
  const [list, setList] = useState(() => loadReminders());
  const [menuFor, setMenuFor] = useState(null);
  const [tick, setTick] = useState(0);
  const listRef = useRef(list);
  listRef.current = list;

  const change = (next) => {
    listRef.current = next;
    setList(next);
    saveReminders(next);
  };

  useNativeEvent('reminder-fired', (reminder) => {
    if (!reminder || typeof reminder.id !== 'string') return;
    if (listRef.current.some((r) => r.id === reminder.id)) return;
    change([...listRef.current, reminder]);
  });
  useNativeEvent('reminders-sync', (next) => {
    if (Array.isArray(next)) change(next);
  });
  usePoll(() => setTick((t) => t + 1), TICK_MS);

  const now = Date.now();
  const due = dueReminders(list, now);

  // After a drawing with nothing due (and something known), go away half a second later.
  useEffect(() => {
    if (due.length > 0 || list.length === 0) return undefined;
    const timer = setTimeout(closeOverlay, SELF_CLOSE_MS);
    return () => clearTimeout(timer);
  });

  useEffect(() => {
    const root = document.body.classList;
    root.add('overlay-body-root');
    return () => root.remove('overlay-body-root');
  }, []);

  if (due.length === 0) {
    return (
      <div className="reminder-overlay" data-tick={tick}>
        <header className="overlay-titlebar" onMouseDown={startDrag}>
          <span className="reminder-overlay-title">Reminders</span>
          <button type="button" className="overlay-close" onClick={closeOverlay}>
            ✕
          </button>
        </header>
        <div className="reminder-overlay-empty">No active reminders</div>
      </div>
    );
  }

  return (
    <div className="reminder-overlay" data-tick={tick}>
      <header className="overlay-titlebar" onMouseDown={startDrag}>
        <span className="reminder-overlay-title">
          <span className="reminder-count-badge">{due.length}</span>
          {due.length === 1 ? 'Reminder' : 'Reminders'}
        </span>
        <button type="button" className="overlay-close" title="Dismiss overlay" onClick={closeOverlay}>
          ✕
        </button>
      </header>
      <div className="overlay-body">
        {due.map((r) => {
          const priority = PRIORITIES.has(r.priority) ? r.priority : 'low';
          const overdue = Date.parse(r.dueAt) < now;
          return (
            <div key={r.id} className={`reminder-overlay-card priority-card-${priority}`} data-reminder-id={r.id}>
              <div className="reminder-overlay-card-header">
                <span className={`priority-dot priority-${priority}`} />
                <span className="reminder-type">{r.type === 'task' ? 'Task' : 'Reminder'}</span>
                <span className={overdue ? 'reminder-due overdue' : 'reminder-due'}>{overdue ? 'Overdue' : 'Now'}</span>
              </div>
              <div className="reminder-overlay-title-line">
                {r.title}
                {isRecurring(r) && <span className="reminder-recurrence"> ({r.recurrence})</span>}
              </div>
              {r.description && <div className="reminder-desc">{r.description}</div>}
              <div className="reminder-actions">
                {r.type === 'task' && (
                  <button
                    type="button"
                    className="btn btn-xs btn-success"
                    onClick={() => change(finish(listRef.current, r.id, 'done'))}
                  >
                    Mark Done
                  </button>
                )}
                <button
                  type="button"
                  className="btn btn-xs btn-muted"
                  onClick={() => change(finish(listRef.current, r.id, 'dismissed'))}
                >
                  Dismiss
                </button>
                <div className="snooze-wrap">
                  <button
                    type="button"
                    className="btn btn-xs btn-muted"
                    onClick={() => setMenuFor((id) => (id === r.id ? null : r.id))}
                  >
                    Snooze ▾
                  </button>
                  {menuFor === r.id && (
                    <div className="snooze-menu">
                      {SNOOZES.map((s) => (
                        <button
                          key={s.label}
                          type="button"
                          className="snooze-option"
                          onClick={() => {
                            setMenuFor(null);
                            change(snooze(listRef.current, r.id, s.ms));
                          }}
                        >
                          {s.label}
                        </button>
                      ))}
                    </div>
                  )}
                </div>
              </div>
            </div>
          );
        })}
      </div>
      <footer className="reminder-overlay-footer">
        <button type="button" className="btn btn-xs btn-muted" onClick={closeOverlay}>
          Handle Later
        </button>
        <span className="reminder-overlay-hint">{due.length} pending</span>
      </footer>
    </div>
  );
}
