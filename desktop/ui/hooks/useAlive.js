import { useEffect, useRef } from 'react';

// A ref that holds true while the component is shown: steps that finish later check it before
// they touch the screen's state.
export function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}
