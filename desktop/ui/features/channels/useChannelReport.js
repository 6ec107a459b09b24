import { useState } from 'react';
import { channelStatusProbe } from '../../native/commands.js';
import { errorText } from '../../native/errors.js';
import { nextActionText, statusCheck } from './channelModel.js';

// A card's last probe report (steps and next action) and its Check Status.
export function useChannelReport(channel, setScreenError, alive) {
  const [steps, setSteps] = useState(null);
  const [nextAction, setNextAction] = useState(null);
  const [probing, setProbing] = useState(false);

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
  return { steps, nextAction, probing, setProbing, show, clear, checkStatus };
}
