// Operations of the main window that several paths share. They write drawn state only
// through the React setters in `set` and keep the values that never cause a redraw in `mem`.
import { flushSync } from 'react-dom';
import { configureServiceClient, getStatus } from '../native/api.js';
import { getVelmoranConfig, serviceRunning, showPromptOverlay, startGateway } from '../native/commands.js';

export const LOG = '[velmoran-app]';
export const DEFAULT_SERVICE_URL = 'http://127.0.0.1:7523';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function makeWindowOps(set, mem) {
  const ops = {
    setServiceState(value, source) {
      if (value !== mem.lastLoggedServiceUp) {
        console.log(`${LOG} serviceUp=${value} (source: ${source})`);
        mem.lastLoggedServiceUp = value;
      }
      set.serviceUp(value);
    },

    async refreshConnection() {
      try {
        const conn = await getVelmoranConfig();
        configureServiceClient(conn?.url, conn?.token);
        set.connection(conn);
      } catch {
        // The last known connection stays.
      }
    },

    applyStatus(status, withMode) {
      if (typeof status?.pending_prompt_count === 'number') set.pendingCount(status.pending_prompt_count);
      if (withMode && typeof status?.velmoran_mode === 'string' && status.velmoran_mode) {
        set.velmoranMode(status.velmoran_mode);
      }
    },

    async refreshCount(withMode) {
      try {
        ops.applyStatus(await getStatus(), withMode);
      } catch {
        // Polls and events try again later.
      }
    },

    async serviceRunning() {
      return (await serviceRunning()) === true;
    },

    // Asks the service whether it is up `attempts` times, 2 s apart.
    async waitForService(attempts, label) {
      for (let k = 1; k <= attempts; k += 1) {
        let up = false;
        try {
          up = await ops.serviceRunning();
        } catch {
          up = false;
        }
        if (up) {
          ops.setServiceState(true, `${label}:attempt${k}`);
          await ops.refreshConnection();
          await ops.refreshCount(true);
          return true;
        }
        if (k < attempts) await sleep(2000);
      }
      return false;
    },

    showPromptToast(n) {
      if (mem.approvalsOpen) return;
      clearTimeout(mem.toastTimer);
      const text =
        n === 1
          ? 'Your AI wants to perform an action. Click to review.'
          : `Your AI has ${n} pending requests. Click to review.`;
      // Drawn at once, not with a later batch of updates.
      flushSync(() => set.promptToast(text));
      mem.toastTimer = setTimeout(() => set.promptToast(null), 10_000);
    },

    hidePromptToast() {
      clearTimeout(mem.toastTimer);
      mem.toastTimer = null;
      set.promptToast(null);
    },

    openPromptOverlay() {
      showPromptOverlay().catch((err) => console.error(`${LOG} show_prompt_overlay failed:`, err));
    },

    startGatewayOnce(line, failureLine) {
      if (mem.gatewayAutoStarted) return;
      mem.gatewayAutoStarted = true;
      console.log(`${LOG} ${line}`);
      startGateway().catch((err) => console.error(`${LOG} ${failureLine}`, err));
    },
  };
  return ops;
}
