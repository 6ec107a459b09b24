// The main window's due check: hands every reminder that fell due to the reminder overlay,
// once per id, while `enabled` holds.
import { useRef } from 'react';
import { usePoll } from '../../hooks/usePoll.js';
import { emit } from '../../native/bridge.js';
import { showReminderOverlay } from '../../native/commands.js';
import { dueReminders, loadReminders } from './store.js';

const CHECK_MS = 30_000;
const FIRE_DELAY_MS = 500;

export function useReminderDueCheck(enabled) {
  const fired = useRef(new Set());
  usePoll(
    async () => {
      const fresh = dueReminders(loadReminders()).filter((r) => !fired.current.has(r.id));
      if (fresh.length === 0) return;
      // A failure ends this check quietly; the reminders stay unfired for the next one.
      await showReminderOverlay();
      for (const r of fresh) fired.current.add(r.id);
      await new Promise((resolve) => setTimeout(resolve, FIRE_DELAY_MS));
      for (const r of fresh) emit('reminder-fired', r).catch(() => {});
    },
    CHECK_MS,
    { enabled, firstMs: 0 },
  );
}
