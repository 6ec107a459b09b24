import { useEffect, useRef } from 'react';
import { listen } from '../native/bridge.js';

// Listens to one native or page event while the component is shown and `enabled` holds;
// the handler gets the event's payload.
export function useNativeEvent(name, handler, { enabled = true } = {}) {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!enabled) return undefined;
    let stop = null;
    let active = true;
    listen(name, (e) => latest.current(e.payload))
      .then((unlisten) => {
        if (active) stop = unlisten;
        else unlisten();
      })
      .catch((err) => console.error(`[velmoran-app] listen ${name} failed:`, err));
    return () => {
      active = false;
      if (stop) stop();
    };
  }, [name, enabled]);
}
