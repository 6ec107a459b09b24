import { useEffect, useRef, useState } from 'react';
import { usePoll } from '../../hooks/usePoll.js';
import { emit } from '../../native/bridge.js';
import {
  RECURRENCES,
  finish,
  formatWhen,
  isRecurring,
  loadReminders,
  newReminderId,
  relativeDue,
  restore,
  saveReminders,
  screenOrder,
} from './store.js';
import { showReminderOverlay } from '../../native/commands.js';
import './reminders.css';

const FILTERS = [
  { value: 'all', label: 'All' },
  { value: 'pending', label: 'Pending' },
  { value: 'snoozed', label: 'Snoozed' },
  { value: 'done', label: 'Done' },
  { value: 'dismissed', label: 'Dismissed' },
];

const EMPTY_FORM = {
  type: 'reminder',
  title: '',
  description: '',
  priority: 'medium',
  dueDate: '',
  dueTime: '',
  sound: true,
  recurrence: 'none',
};

const pad = (n) => String(n).padStart(2, '0');

function pill(reminder, now) {
  switch (reminder.status) {
    case 'done':
      return { text: 'Done', className: 'pill-done' };
    case 'snoozed':
      return { text: 'Snoozed', className: 'pill-snoozed' };
    case 'dismissed':
      return { text: 'Dismissed', className: 'pill-dismissed' };
    default:
      return Date.parse(reminder.dueAt) < now
        ? { text: 'Overdue', className: 'pill-overdue' }
        : { text: 'Pending', className: 'pill-pending' };
  }
}

export function ReminderCard({ reminder, now, onDone, onFire, onEdit, onRestore, onDelete }) {
  const status = reminder.status;
  const open = status === 'pending' || status === 'snoozed';
  const p = pill(reminder, now);
  const overdue = status === 'pending' && Date.parse(reminder.dueAt) < now;
  return (
    <div className={`reminder-card status-${status}`} data-reminder-id={reminder.id}>
      <div className="reminder-card-header">
        <span className={`priority-dot priority-${reminder.priority}`} />
        <span className="reminder-type">{reminder.type === 'task' ? 'Task' : 'Reminder'}</span>
        <span className="reminder-title">{reminder.title}</span>
        <span className={`reminder-pill ${p.className}`}>{p.text}</span>
      </div>
      {reminder.description && <div className="reminder-desc">{reminder.description}</div>}
      <div className="reminder-meta">
        <span>Due: {formatWhen(reminder.dueAt)}</span>
        {isRecurring(reminder) && <span className="reminder-repeats">Repeats {reminder.recurrence}</span>}
        {status === 'pending' && (
          <span className={overdue ? 'reminder-rel overdue' : 'reminder-rel'}>
            ({relativeDue(reminder.dueAt, now)})
          </span>
        )}
        {status === 'snoozed' && reminder.snoozeUntil && <span>Snooze until: {formatWhen(reminder.snoozeUntil)}</span>}
      </div>
      <div className="reminder-actions">
        {open && reminder.type === 'task' && (
          <button type="button" className="btn btn-xs btn-success" onClick={onDone}>
            Mark Done
          </button>
        )}
        {open && (
          <button type="button" className="btn btn-secondary btn-xs" onClick={onFire}>
            Test Fire
          </button>
        )}
        {open && (
          <button type="button" className="btn btn-secondary btn-xs" onClick={onEdit}>
            Edit
          </button>
        )}
        {status !== 'pending' && (
          <button type="button" className="btn btn-secondary btn-xs" onClick={onRestore}>
            Restore
          </button>
        )}
        <button type="button" className="btn btn-danger btn-xs reminder-delete" onClick={onDelete}>
          Delete
        </button>
      </div>
    </div>
  );
}

// The main window's "Reminders & Tasks" screen.
export function RemindersScreen() {
  const [list, setList] = useState(() => loadReminders());
  const [formOpen, setFormOpen] = useState(false);
  const [form, setForm] = useState(EMPTY_FORM);
  const [editingId, setEditingId] = useState(null);
  const [filter, setFilter] = useState('all');
  const [now, setNow] = useState(() => Date.now());
  const titleRef = useRef(null);

  // Picks up what the overlay saved and refreshes the relative texts.
  usePoll(() => {
    setList(loadReminders());
    setNow(Date.now());
  }, 5000);

  useEffect(() => {
    if (formOpen) titleRef.current?.focus();
  }, [formOpen]);

  const persist = (next) => {
    setList(next);
    saveReminders(next);
    emit('reminders-sync', next).catch(() => {});
  };

  const resetForm = () => {
    setForm(EMPTY_FORM);
    setEditingId(null);
  };

  const toggleForm = () => {
    resetForm();
    setFormOpen((open) => !open);
  };

  const canSave = form.title.trim() !== '' && form.dueDate !== '';

  const save = () => {
    if (!canSave) return;
    const [y, m, d] = form.dueDate.split('-').map(Number);
    const [hh, mm] = (form.dueTime || '09:00').split(':').map(Number);
    const dueAt = new Date(y, m - 1, d, hh, mm).toISOString();
    const nowIso = new Date().toISOString();
    const edited = editingId ? list.find((r) => r.id === editingId) : null;
    const description = form.description.trim();
    const record = {
      id: edited ? edited.id : newReminderId(),
      type: form.type,
      title: form.title.trim(),
      ...(description ? { description } : {}),
      priority: form.priority,
      dueAt,
      createdAt: edited?.createdAt ?? nowIso,
      status: 'pending',
      ...(form.recurrence !== 'none' ? { recurrence: form.recurrence } : {}),
      sound: form.sound,
    };
    persist(edited ? list.map((r) => (r.id === edited.id ? record : r)) : [...list, record]);
    resetForm();
    setFormOpen(false);
  };

  const edit = (r) => {
    const due = new Date(r.dueAt);
    setForm({
      type: r.type,
      title: r.title,
      description: r.description ?? '',
      priority: r.priority,
      dueDate: `${due.getFullYear()}-${pad(due.getMonth() + 1)}-${pad(due.getDate())}`,
      dueTime: `${pad(due.getHours())}:${pad(due.getMinutes())}`,
      sound: r.sound ?? true,
      recurrence: isRecurring(r) ? r.recurrence : 'none',
    });
    setEditingId(r.id);
    setFormOpen(true);
  };

  const testFire = async (r) => {
    try {
      await showReminderOverlay();
    } catch (err) {
      console.error('Failed to show reminder overlay:', err);
      return;
    }
    setTimeout(() => emit('reminder-fired', r).catch(() => {}), 500);
  };

  const set = (field) => (e) => setForm((f) => ({ ...f, [field]: e.target.value }));
  const count = (status) => list.filter((r) => status === 'all' || r.status === status).length;
  const pendingCount = count('pending');
  const snoozedCount = count('snoozed');
  const shown = screenOrder(list, filter);

  return (
    <div className="screen reminders-screen">
      <div className="screen-header">
        <h1 className="screen-title">Reminders &amp; Tasks</h1>
      </div>
      <p className="screen-desc">
        Create reminders and tasks that pop up as an always-on-top overlay — even when you&apos;re in another app.
      </p>
      <div className="reminders-controls">
        <button type="button" className="btn btn-primary" onClick={toggleForm}>
          {formOpen ? 'Cancel' : '+ New Reminder'}
        </button>
        <select
          className="select"
          aria-label="Status filter"
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
        >
          {FILTERS.map((f) => (
            <option key={f.value} value={f.value}>
              {`${f.label} (${count(f.value)})`}
            </option>
          ))}
        </select>
        {list.length > 0 && (
          <span className="reminders-summary">
            {`${pendingCount} pending`}
            {snoozedCount > 0 && `, ${snoozedCount} snoozed`}
          </span>
        )}
      </div>
      {formOpen && (
        <div className="card reminder-form">
          <div className="form-grid">
            <div className="form-group full-width">
              <label htmlFor="reminder-title">Title</label>
              <input
                id="reminder-title"
                ref={titleRef}
                className="input"
                placeholder="e.g., Dentist at 9 AM"
                value={form.title}
                onChange={set('title')}
              />
            </div>
            <div className="form-group">
              <label htmlFor="reminder-type">Type</label>
              <select id="reminder-type" className="select" value={form.type} onChange={set('type')}>
                <option value="reminder">Reminder</option>
                <option value="task">Task</option>
              </select>
            </div>
            <div className="form-group">
              <label htmlFor="reminder-priority">Priority</label>
              <select id="reminder-priority" className="select" value={form.priority} onChange={set('priority')}>
                <option value="high">High</option>
                <option value="medium">Medium</option>
                <option value="low">Low</option>
              </select>
            </div>
            <div className="form-group">
              <label htmlFor="reminder-date">Due Date</label>
              <input id="reminder-date" type="date" className="input" value={form.dueDate} onChange={set('dueDate')} />
            </div>
            <div className="form-group">
              <label htmlFor="reminder-time">Due Time</label>
              <input id="reminder-time" type="time" className="input" value={form.dueTime} onChange={set('dueTime')} />
            </div>
            <div className="form-group full-width reminder-recurring">
              <label>
                <input
                  type="checkbox"
                  checked={form.recurrence !== 'none'}
                  onChange={(e) => setForm((f) => ({ ...f, recurrence: e.target.checked ? 'daily' : 'none' }))}
                />{' '}
                Recurring
              </label>
              {form.recurrence !== 'none' && (
                <select className="select" aria-label="Recurrence" value={form.recurrence} onChange={set('recurrence')}>
                  {RECURRENCES.map((r) => (
                    <option key={r.value} value={r.value}>
                      {r.label}
                    </option>
                  ))}
                </select>
              )}
            </div>
            <div className="form-group full-width">
              <label htmlFor="reminder-desc">Description (optional)</label>
              <textarea
                id="reminder-desc"
                className="textarea"
                rows={2}
                placeholder="Additional details..."
                value={form.description}
                onChange={set('description')}
              />
            </div>
          </div>
          <div className="form-actions">
            <button
              type="button"
              className="btn btn-secondary"
              onClick={() => {
                resetForm();
                setFormOpen(false);
              }}
            >
              Cancel
            </button>
            <button type="button" className="btn btn-primary" disabled={!canSave} onClick={save}>
              {editingId ? 'Update' : 'Create'}
            </button>
          </div>
        </div>
      )}
      {shown.length === 0 ? (
        <p className="empty-state">
          {list.length === 0 ? 'No reminders yet. Create one to get started.' : 'No reminders match this filter.'}
        </p>
      ) : (
        <div className="reminder-list">
          {shown.map((r) => (
            <ReminderCard
              key={r.id}
              reminder={r}
              now={now}
              onDone={() => persist(finish(list, r.id, 'done'))}
              onFire={() => testFire(r)}
              onEdit={() => edit(r)}
              onRestore={() => persist(restore(list, r.id))}
              onDelete={() => persist(list.filter((x) => x.id !== r.id))}
            />
          ))}
        </div>
      )}
    </div>
  );
}
