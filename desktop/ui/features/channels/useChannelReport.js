import { useEffect, useState } from 'react';
import { channelStatusProbe, disconnectChannel, reconnectChannel } from '../../native/commands.js';
import { errorText } from '../../native/errors.js';
import { channelName, nextActionText, sleep, statusCheck } from './channelModel.js';

// A card's last probe report (steps and next action), its Check Status, and the Reconnect and
// Disconnect both cards run; what a card does after them is its own.
export function useChannelReport(channel, setScreenError, alive) {
  const [steps, setSteps] = useState(null);
  const [nextAction, setNextAction] = useState(null);
  const [probing, setProbing] = useState(false);
  const [reconnecting, setReconnecting] = useState(false);
  const [disconnecting, setDisconnecting] = useState(false);

  const show = (report) => {
    if (!report) return;
    setSteps(report.steps ?? null);
    setNextAction(nextActionText(report.next_action, channel));
  };
  const clear = () => {
    setSteps(null);
    setNextAction(null);
  };
  const checkStatus = async () => {
    setProbing(true);
    setScreenError(null);
    const r = await statusCheck(channelStatusProbe, channel);
    if (!alive.current) return;
    if (r.report) show(r.report);
    else setNextAction(`Probe failed: ${errorText(r.error)}`);
    setProbing(false);
  };
  // Busy while `work` runs; its failure goes to the screen after `failure`.
  const action = async (setBusy, failure, work) => {
    setBusy(true);
    setScreenError(null);
    try {
      await work();
    } catch (err) {
      if (alive.current) setScreenError(`${failure}: ${errorText(err)}`);
    } finally {
      if (alive.current) setBusy(false);
    }
  };
  // `after(answer)` runs once the new report is shown.
  const reconnect = (after) =>
    action(setReconnecting, 'Reconnect failed', async () => {
      const r = await reconnectChannel({ channel });
      if (!alive.current) return;
      show(r?.probe);
      await after(r);
    });
  // `after()` resets the card once the channel is no longer connected: after the disconnect, or
  // after one that failed part way when a new probe does not find the channel up.
  const disconnect = (after) =>
    action(setDisconnecting, `Failed to disconnect ${channelName(channel)}`, async () => {
      try {
        await disconnectChannel({ channel });
      } catch (err) {
        // A disconnect that failed part way may still have taken the channel down: the card
        // shows what holds now, not the report from before.
        const report = await channelStatusProbe({ channel }).catch(() => null);
        if (alive.current) {
          if (report) show(report);
          else clear();
          if (report?.steps?.runtime_active !== true) after();
        }
        throw err;
      }
      if (!alive.current) return;
      clear();
      after();
    });
  return {
    steps,
    nextAction,
    probing,
    setProbing,
    show,
    clear,
    checkStatus,
    reconnecting,
    reconnect,
    disconnecting,
    disconnect,
  };
}

// The card's first look at its channel, `checking` until it is done. Saved credentials whose
// runtime is not up yet get a second probe 4 s later (the gateway may still be starting it);
// `onReport(report, rechecked)` gets the last answer. A failed check leaves the card as it is.
export function useFirstCheck(channel, alive, onReport) {
  const [checking, setChecking] = useState(true);
  useEffect(() => {
    (async () => {
      try {
        let report = await channelStatusProbe({ channel });
        if (!alive.current) return;
        let rechecked = false;
        if (report?.steps?.runtime_active !== true && report?.steps?.credentials_saved === true) {
          await sleep(4000);
          if (!alive.current) return;
          report = await channelStatusProbe({ channel });
          if (!alive.current) return;
          rechecked = true;
        }
        await onReport(report, rechecked);
      } catch {
        // the card stays as it was
      } finally {
        if (alive.current) setChecking(false);
      }
    })();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  return checking;
}
