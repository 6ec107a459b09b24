import { useEffect, useRef, useState } from 'react';
import { errorText } from '../shell/shellOps.js';

// Fetches a screen's data on mount and on `load()`; `apply` gets the result only while the
// screen is still shown, and `alive` lets the screen's own actions make the same check.
export function useScreenLoad(fetch, apply) {
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState(null);
  const alive = useRef(true);

  const load = async () => {
    setLoading(true);
    try {
      const data = await fetch();
      if (!alive.current) return;
      apply(data);
      setError(null);
    } catch (err) {
      if (alive.current) setError(errorText(err));
    } finally {
      if (alive.current) setLoading(false);
    }
  };

  useEffect(() => {
    alive.current = true;
    load();
    return () => {
      alive.current = false;
    };
  }, []);

  return { loading, error, setError, alive, load };
}
