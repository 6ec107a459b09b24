import { useEffect, useRef } from 'react';

// Runs `tick` again and again while the component is shown and `enabled` holds. The next
// run is timed from the end of the last one, so slow answers never pile up. `ms` is the
// delay or a function that gives it; `firstMs` the delay before the first run (`ms` if not
// given, 0 runs at once); a change of a value in `deps` starts over.
export function usePoll(tick, ms, { enabled = true, firstMs, deps = [] } = {}) {
  const latest = useRef({ tick, ms });
  latest.current = { tick, ms };
  useEffect(() => {
    if (!enabled) return undefined;
    let stopped = false;
    let timer = null;
    const delay = () => {
      const { ms: next } = latest.current;
      return typeof next === 'function' ? next() : next;
    };
    const run = async () => {
      try {
        await latest.current.tick();
      } catch {
        // A failed run ends quietly; the next one asks again.
      }
      if (!stopped) timer = setTimeout(run, delay());
    };
    const first = firstMs ?? delay();
    if (first === 0) run();
    else timer = setTimeout(run, first);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [enabled, ...deps]); // eslint-disable-line react-hooks/exhaustive-deps
}
