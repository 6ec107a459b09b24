import { useEffect, useState } from 'react';
import { getGatewayUrl, getServiceUrl } from '../native/commands.js';

// The port in an address, or null when it names none.
export function portOfUrl(url) {
  try {
    const port = Number(new URL(String(url)).port);
    return Number.isInteger(port) && port > 0 ? port : null;
  } catch {
    return null;
  }
}

// The ports the service and the gateway are configured with; null until known, so no screen
// names a port that is not the one in use.
export function useConfiguredPorts() {
  const [ports, setPorts] = useState({ service: null, gateway: null });
  useEffect(() => {
    let current = true;
    Promise.allSettled([getServiceUrl(), getGatewayUrl()]).then(([service, gateway]) => {
      if (!current) return;
      setPorts({
        service: service.status === 'fulfilled' ? portOfUrl(service.value) : null,
        gateway: gateway.status === 'fulfilled' ? portOfUrl(gateway.value) : null,
      });
    });
    return () => {
      current = false;
    };
  }, []);
  return ports;
}
