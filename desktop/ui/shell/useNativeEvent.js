import { useEffect, useRef } from 'react';
import { listen } from './bridge.js';

// Listens to one native event for the life of the component.
export function useNativeEvent(name, handler) {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let stop = null;
    let active = true;
    listen(name, (e) => latest.current(e))
      .then((unlisten) => {
        if (active) stop = unlisten;
        else unlisten();
      })
      .catch((err) => console.error(`[velmoran-app] listen ${name} failed:`, err));
    return () => {
      active = false;
      if (stop) stop();
    };
  }, [name]);
}
