import { useRef, useState } from 'react';
import { createLoadSequence } from '../../hooks/loadSequence.js';
import { useNativeEvent } from '../../hooks/useNativeEvent.js';
import { usePoll } from '../../hooks/usePoll.js';
import { gatewayRunning, verifyVelmoranLoaded } from '../../native/commands.js';
import { pollDelay } from './serviceModel.js';

// The gateway's state and enforcement, as this screen watches them; the service's state is
// the main window's (`serviceUp`). Polls and events may answer out of order: every event
// makes a poll still on its way stale.
export function useServiceStates(serviceUp) {
  const [gatewayUp, setGatewayUpState] = useState(null);
  const [gatewayStarting, setGatewayStarting] = useState(false);
  const [serviceStarting, setServiceStarting] = useState(false);
  const [enforcement, setEnforcement] = useState(null);
  const [updateInstalling, setUpdateInstalling] = useState(false);
  const mem = useRef({
    sequence: createLoadSequence(),
    gatewayUp: null,
    enforcementChecked: false,
    bothSince: null,
  }).current;
  mem.serviceUp = serviceUp;
  if (serviceUp === true && serviceStarting) setServiceStarting(false);

  const setGatewayUp = (v) => {
    mem.gatewayUp = v;
    setGatewayUpState(v);
  };
  const dropEnforcement = () => {
    mem.enforcementChecked = false;
    setEnforcement(null);
  };

  const refresh = async () => {
    const answer = await mem.sequence.run(gatewayRunning);
    if (!answer.ok || !answer.current) return;
    const gateway = answer.value === true;
    setGatewayUp(gateway);
    if (gateway) setGatewayStarting(false);
    if (mem.serviceUp === true && gateway && !mem.enforcementChecked) {
      mem.enforcementChecked = true;
      const status = await mem.sequence.run(verifyVelmoranLoaded);
      if (status.current) setEnforcement(status.ok ? (status.value ?? null) : null);
    }
    if (!gateway) dropEnforcement();
  };

  usePoll(
    refresh,
    () => {
      if (mem.serviceUp === true && mem.gatewayUp === true) {
        if (mem.bothSince === null) mem.bothSince = Date.now();
      } else {
        mem.bothSince = null;
      }
      return pollDelay(mem.serviceUp, mem.gatewayUp, mem.bothSince, Date.now());
    },
    // Asked again at once when the service's state changes, for the enforcement check.
    { firstMs: 0, deps: [serviceUp] },
  );

  useNativeEvent('gateway-status-changed', (payload) => {
    mem.sequence.supersede();
    setGatewayUp(payload === true);
    if (payload === true) setGatewayStarting(false);
    else dropEnforcement();
  });
  useNativeEvent('enforcement-status', (payload) => {
    mem.enforcementChecked = true;
    setEnforcement(payload ?? null);
  });
  useNativeEvent('velmoran-state', (payload) => {
    mem.sequence.supersede();
    if (payload?.state === 'velmoran_down_gateway_stopped') {
      setGatewayUp(false);
      dropEnforcement();
    }
  });
  useNativeEvent('dravimor-update-installing', () => setUpdateInstalling(true));
  useNativeEvent('dravimor-update-complete', () => setUpdateInstalling(false));

  return {
    gatewayUp,
    gatewayStarting,
    serviceStarting,
    enforcement,
    updateInstalling,
    setGatewayUp,
    setGatewayStarting,
    setServiceStarting,
    dropEnforcement,
    // A change was made: check enforcement afresh and read the gateway again.
    recheck() {
      mem.enforcementChecked = false;
      return refresh();
    },
    serviceUpNow: () => mem.serviceUp,
    gatewayUpNow: () => mem.gatewayUp,
  };
}
