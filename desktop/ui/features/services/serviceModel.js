// What the Services screen shows of a service, from what is known of it.

export function derivedStatus(up, starting) {
  if (starting) return 'starting';
  if (up === null) return 'checking';
  return up ? 'running' : 'stopped';
}

export const DOT = { running: 'up', starting: 'starting', checking: 'checking', stopped: 'down' };
export const STATUS_TEXT = { running: 'Running', starting: 'Starting…', checking: 'Checking…', stopped: 'Stopped' };

// How long to wait before asking about the gateway again: calmer once both have been up a while.
export function pollDelay(serviceUp, gatewayUp, bothSince, now) {
  if (serviceUp === true && gatewayUp === true) return now - bothSince > 300_000 ? 60_000 : 8000;
  return 5000;
}

export function reconnectText(r) {
  if (r?.gateway_healthy === true && r?.token_valid === true) return 'Dashboard reconnected successfully.';
  return `Reconnect partial: gateway=${r?.gateway_healthy === true ? 'ok' : 'down'}, auth=${
    r?.token_valid === true ? 'ok' : 'issue'
  }`;
}
