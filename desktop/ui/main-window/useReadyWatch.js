// What the main window watches while it is ready: a poll of the policy service, the native
// events, the service's own event stream (outside the shell only), answers given in the
// approval overlay, and reminders that fall due.
import { useEffect } from 'react';
import { followServiceEvents, getStatus, listPendingPrompts } from '../native/api.js';
import { useNativeEvent } from '../hooks/useNativeEvent.js';
import { usePoll } from '../hooks/usePoll.js';
import { reconcilePrompts } from '../features/approvals/expiredPrompts.js';
import { useReminderDueCheck } from '../features/reminders/useReminderDueCheck.js';
import { LOG } from './windowOps.js';

export function useReadyWatch(ready, ops, set, mem) {
  const pollOnce = async () => {
    // A call that cannot be made (the app quit) means the service is not there for this page.
    let up = false;
    try {
      up = await ops.serviceRunning();
    } catch {
      up = false;
    }
    if (up && mem.lastLoggedServiceUp !== true) {
      ops.setServiceState(true, 'poll:service_running');
      await ops.refreshConnection();
    } else if (!up && mem.lastLoggedServiceUp === true) {
      ops.setServiceState(false, 'poll:service_running');
    }
    if (!up) return;
    try {
      const status = await getStatus();
      const n = status?.pending_prompt_count;
      if (typeof n === 'number') {
        if (n > mem.lastSeenPending) {
          ops.showPromptToast(n);
          ops.openPromptOverlay();
        }
        mem.lastSeenPending = n;
      }
      ops.applyStatus(status, true);
    } catch {
      // Skipped; the next run asks again.
    }
    if (mem.approvalsOpen) return;
    try {
      const listed = (await listPendingPrompts()) ?? [];
      const { vanished, expiredCount } = reconcilePrompts(listed, mem.knownPrompts, mem.decidedIds);
      if (vanished) {
        set.expiredCount(expiredCount);
        ops.openApprovals();
      }
    } catch {
      // Skipped; the next run asks again.
    }
  };

  // Every 3 s until the service's state is first known, then every 5 s.
  usePoll(pollOnce, () => (mem.lastLoggedServiceUp === null ? 3000 : 5000), { enabled: ready, firstMs: 3000 });

  const on = (event, handler) => useNativeEvent(event, handler, { enabled: ready });
  on('show-background-notice', () => set.backgroundNotice(true));
  on('post-upgrade-repair-needed', (payload) => {
    console.log(`${LOG} post-upgrade-repair-needed:`, payload);
    set.repairStatus(payload);
  });
  on('version-mismatch', (payload) => {
    console.log(`${LOG} version-mismatch:`, payload);
    set.versionMismatch(payload);
  });
  on('gateway-exited', (payload) => {
    console.log(`${LOG} gateway-exited:`, payload);
    if (payload && typeof payload === 'object') set.gatewayExit(payload);
  });
  on('plugin-hook-failed', () => {
    console.log(`${LOG} plugin-hook-failed — fail-closed active`);
    set.pluginHookFailed(true);
  });
  on('backend-ready', async (payload) => {
    console.log(`${LOG} backend-ready event received:`, payload);
    set.gatewayReady(true);
    set.updateInstalling(false);
    if (payload?.update_failed === true) {
      console.warn(`${LOG} backend-ready with update_failed — repair needed`);
      ops.setServiceState(false, 'event:backend-ready:update_failed');
    } else if (payload?.service_up === true) {
      ops.setServiceState(true, 'event:backend-ready');
      await ops.refreshConnection();
      await ops.refreshCount(true);
    } else if (!(await ops.waitForService(5, 'backend-ready-retry'))) {
      ops.setServiceState(false, 'backend-ready-retry:exhausted');
    }
  });
  on('oauth-complete', (payload) => console.log(`${LOG} oauth-complete event:`, payload));
  on('service-status-changed', async (payload) => {
    const up = payload === true;
    ops.setServiceState(up, 'event:service-status-changed');
    if (up) {
      await ops.refreshConnection();
      await ops.refreshCount(true);
    }
  });
  on('velmoran-state', (payload) => {
    const state = payload?.state;
    console.log(`${LOG} velmoran-state event: ${state}`);
    set.supervision(state ?? '');
    if (state === 'velmoran_down_gateway_stopped') {
      ops.setServiceState(false, 'event:velmoran_down_gateway_stopped');
      set.velmoranMode('velmoran');
    } else if (state === 'velmoran_healthy_enforcement_active') {
      ops.setServiceState(true, 'event:velmoran_healthy_enforcement_active');
    } else if (state === 'velmoran_unreachable_fail_closed') {
      ops.setServiceState(false, 'event:velmoran_unreachable_fail_closed');
    } else if (state === 'gateway_auto_start_ready') {
      ops.startGatewayOnce(
        'Velmoran healthy on startup — auto-starting gateway',
        'Gateway auto-start failed (will not show error):',
      );
    }
  });
  on('gateway-status-changed', async (payload) => {
    if (payload === true) {
      // A gateway made by setup runs with a token the page could not read at its start.
      set.gatewayReady(true);
      ops.refreshGateway();
      return;
    }
    if (payload !== false) return;
    try {
      const up = await ops.serviceRunning();
      ops.setServiceState(up, 'event:gateway-stopped-recheck');
      if (up) await ops.refreshCount(false);
    } catch {
      // Ignored; the poll decides later.
    }
  });
  // Answers given in the approval overlay: those prompts left the list by a decision, not by
  // expiry.
  on('prompt-decided', (payload) => {
    if (typeof payload?.prompt_id === 'string') mem.decidedIds.add(payload.prompt_id);
  });

  useEffect(() => {
    if (!ready) return undefined;
    return followServiceEvents((event) => {
      if (event?.type === 'prompt_pending') {
        const next = mem.pendingCount + 1;
        set.pendingCount(next);
        ops.showPromptToast(next);
        ops.openPromptOverlay();
      } else if (event?.type === 'prompt_decided') {
        if (typeof event.prompt_id === 'string') mem.decidedIds.add(event.prompt_id);
        set.pendingCount(Math.max(0, mem.pendingCount - 1));
      }
    });
  }, [ready, ops, set, mem]);

  useReminderDueCheck(ready);
}
