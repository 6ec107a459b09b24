// The main window's due check: hands every reminder that fell due to the reminder overlay,
// once per id while the window stays ready. Returns the function that stops it.
import { emit, invoke } from '../shell/bridge.js';
import { dueReminders, firingKey, loadReminders } from './store.js';

const CHECK_MS = 30_000;
const FIRE_DELAY_MS = 500;

export function startReminderDueCheck() {
  const fired = new Set();
  let stopped = false;
  let timer = null;
  const check = async () => {
    const fresh = dueReminders(loadReminders()).filter((r) => !fired.has(firingKey(r)));
    if (fresh.length === 0) return;
    // A failure ends this check quietly; the reminders stay unfired for the next one.
    await invoke('show_reminder_overlay', {});
    for (const r of fresh) fired.add(firingKey(r));
    await new Promise((resolve) => setTimeout(resolve, FIRE_DELAY_MS));
    for (const r of fresh) emit('reminder-fired', r).catch(() => {});
  };
  const schedule = (ms) => {
    timer = setTimeout(async () => {
      try {
        await check();
      } catch {
        // The next check tries again.
      }
      if (!stopped) schedule(CHECK_MS);
    }, ms);
  };
  schedule(0);
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}
