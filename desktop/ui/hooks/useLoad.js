import { useEffect, useRef, useState } from 'react';
import { errorText } from '../native/errors.js';
import { createLoadSequence } from './loadSequence.js';
import { usePoll } from './usePoll.js';

// A screen's data: fetched on mount, again whenever `deps` change, on `reload()` and, with
// `pollMs`, quietly at that pace. `apply` gets only the newest load's answer, and only while
// the screen is shown. `act` runs a change and then loads again; its failure becomes the
// screen's error. `alive` lets the screen's own steps make the same check.
export function useLoad(fetch, apply, { deps = [], pollMs = 0, initialLoading = true } = {}) {
  const [loading, setLoading] = useState(initialLoading);
  const [error, setError] = useState(null);
  const alive = useRef(true);
  const sequence = useRef(null);
  if (sequence.current === null) sequence.current = createLoadSequence();
  const latest = useRef({ fetch, apply });
  latest.current = { fetch, apply };

  // `quiet` does not raise the loading flag (refreshes that keep the screen in place); the
  // newest answer always lowers it, whichever load raised it.
  const load = async ({ quiet = false } = {}) => {
    if (!quiet) setLoading(true);
    const answer = await sequence.current.run(() => latest.current.fetch());
    if (!answer.current) return answer;
    if (answer.ok) {
      // Cleared first, so that `apply` may report a part that failed.
      setError(null);
      latest.current.apply(answer.value);
    } else {
      setError(errorText(answer.error));
    }
    setLoading(false);
    return answer;
  };

  const act = async (change) => {
    try {
      await change();
    } catch (err) {
      if (alive.current) setError(errorText(err));
      return false;
    }
    if (alive.current) await load();
    return true;
  };

  useEffect(() => {
    alive.current = true;
    sequence.current.reopen();
    return () => {
      alive.current = false;
      sequence.current.close();
    };
  }, []);

  useEffect(() => {
    load();
  }, deps); // eslint-disable-line react-hooks/exhaustive-deps

  usePoll(() => load({ quiet: true }), pollMs, { enabled: pollMs > 0 });

  return { loading, error, setError, alive, load, act };
}
