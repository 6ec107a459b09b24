// The reminder store shared by the Reminders screen, the reminder overlay and the main
// window's due check. Everything lives in local storage under one key, as one list.
export const REMINDERS_KEY = 'quenmarle-reminders';
const DAY_MS = 86_400_000;

export const RECURRENCES = [
  { value: 'hourly', label: 'Hourly' },
  { value: 'daily', label: 'Daily' },
  { value: 'weekly', label: 'Weekly' },
  { value: 'biweekly', label: 'Bi-weekly' },
  { value: 'monthly', label: 'Monthly' },
  { value: 'annually', label: 'Annually' },
];

const FINISHED = new Set(['done', 'dismissed']);

export function isRecurring(reminder) {
  return typeof reminder?.recurrence === 'string' && reminder.recurrence !== '' && reminder.recurrence !== 'none';
}

export function loadReminders(now = Date.now()) {
  try {
    const text = localStorage.getItem(REMINDERS_KEY);
    if (!text) return [];
    const list = JSON.parse(text);
    if (!Array.isArray(list)) return [];
    return list.filter(
      (r) => r && typeof r === 'object' && (!FINISHED.has(r.status) || Date.parse(r.dueAt) > now - DAY_MS),
    );
  } catch {
    return [];
  }
}

export function saveReminders(list) {
  localStorage.setItem(REMINDERS_KEY, JSON.stringify(list));
}

export function newReminderId(now = Date.now()) {
  return `rem_${now}_${Math.random().toString(36).slice(2, 8)}`;
}

// One step on the local calendar and clock. Date's own overflow carries 31 January + one
// month into March and 29 February + one year into 1 March.
function step(date, recurrence) {
  const d = new Date(date.getTime());
  switch (recurrence) {
    case 'hourly':
      d.setHours(d.getHours() + 1);
      return d;
    case 'daily':
      d.setDate(d.getDate() + 1);
      return d;
    case 'weekly':
      d.setDate(d.getDate() + 7);
      return d;
    case 'biweekly':
      d.setDate(d.getDate() + 14);
      return d;
    case 'monthly':
      d.setMonth(d.getMonth() + 1);
      return d;
    case 'annually':
      d.setFullYear(d.getFullYear() + 1);
      return d;
    default:
      return null;
  }
}

// The first occurrence after `dueAt` that is not in the past; missed ones are skipped.
export function nextOccurrence(dueAt, recurrence, now = Date.now()) {
  let next = step(new Date(dueAt), recurrence);
  if (next === null) return dueAt;
  while (next.getTime() < now) next = step(next, recurrence);
  return next.toISOString();
}

export function withNextOccurrence(reminder, list, now = Date.now()) {
  if (!isRecurring(reminder)) return list;
  const followUp = {
    id: newReminderId(now),
    type: reminder.type,
    title: reminder.title,
    ...(reminder.description !== undefined ? { description: reminder.description } : {}),
    priority: reminder.priority,
    dueAt: nextOccurrence(reminder.dueAt, reminder.recurrence, now),
    createdAt: new Date(now).toISOString(),
    status: 'pending',
    recurrence: reminder.recurrence,
    ...(reminder.sound !== undefined ? { sound: reminder.sound } : {}),
  };
  return [...list, followUp];
}

// When an unfinished reminder falls due: its snooze's end, else its due time.
function fallsDueAt(reminder) {
  return reminder.status === 'snoozed' && reminder.snoozeUntil ? reminder.snoozeUntil : reminder.dueAt;
}

export function isDue(reminder, now = Date.now()) {
  if (FINISHED.has(reminder.status)) return false;
  return Date.parse(fallsDueAt(reminder)) <= now;
}

// One falling due of a reminder: a snooze makes a new one, so a snoozed reminder fires again.
export function firingKey(reminder) {
  return `${reminder.id}@${fallsDueAt(reminder)}`;
}

// Milliseconds until the next reminder falls due, -1 for none.
export function nextWakeMs(list, now = Date.now()) {
  let next = -1;
  for (const r of list) {
    if (FINISHED.has(r.status)) continue;
    const at = Date.parse(fallsDueAt(r));
    if (Number.isFinite(at) && at > now && (next < 0 || at - now < next)) next = at - now;
  }
  return next;
}

// The desktop shell asks a hidden page this before it lets the page go, and starts the main
// page again then: the due check runs only in a page.
globalThis.__quenmarle_next_wake = () => nextWakeMs(loadReminders());

export function dueReminders(list, now = Date.now()) {
  return list.filter((r) => isDue(r, now));
}

// A finished record: its new status, plus the follow-up of a recurring one.
export function finish(list, id, status, now = Date.now()) {
  const before = list.find((r) => r.id === id);
  if (!before) return list;
  const changed = list.map((r) => (r.id === id ? { ...r, status } : r));
  return withNextOccurrence(before, changed, now);
}

export function snooze(list, id, ms, now = Date.now()) {
  const until = new Date(now + ms).toISOString();
  return list.map((r) => (r.id === id ? { ...r, status: 'snoozed', snoozeUntil: until } : r));
}

export function restore(list, id) {
  return list.map((r) => {
    if (r.id !== id) return r;
    const { snoozeUntil: _dropped, ...rest } = r;
    return { ...rest, status: 'pending' };
  });
}

export const STATUS_ORDER = ['pending', 'snoozed', 'done', 'dismissed'];

export function screenOrder(list, filter) {
  const rank = (s) => Math.max(0, STATUS_ORDER.indexOf(s));
  return list
    .filter((r) => filter === 'all' || r.status === filter)
    .sort((a, b) => rank(a.status) - rank(b.status) || Date.parse(a.dueAt) - Date.parse(b.dueAt));
}

// For pending records: "Overdue", "< 1 min", "5 min", "50h".
export function relativeDue(dueAt, now = Date.now()) {
  const d = Date.parse(dueAt) - now;
  if (d < 0) return 'Overdue';
  if (d < 60_000) return '< 1 min';
  if (d < 3_600_000) return `${Math.ceil(d / 60_000)} min`;
  return `${Math.floor(d / 3_600_000)}h`;
}

export function formatWhen(iso) {
  return new Date(iso).toLocaleString(undefined, {
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
}
