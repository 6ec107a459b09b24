// What the user sees outlives the page: the desktop shell may give a hidden window's page
// back and make it again when shown. Before it goes, the shell asks the page for what it
// keeps and hands it to the page made next (window.__QUENMARLE_KEPT__, set before any script).
// The page also tells the shell whenever that changes, so a page lost with its window
// process comes back as it was too.
import { useCallback, useEffect, useRef, useState } from 'react';

const keepers = new Map();
let restored = null;

function restoredEntries() {
  if (restored === null) {
    const given = globalThis.__QUENMARLE_KEPT__;
    restored = new Map(given && typeof given === 'object' && !Array.isArray(given) ? Object.entries(given) : []);
  }
  return restored;
}

// The kept value under `key` once (a later mount starts fresh), or `fallback` when there is
// none or it fails `valid`.
export function takeKept(key, fallback, valid = () => true) {
  const entries = restoredEntries();
  if (!entries.has(key)) return fallback;
  const value = entries.get(key);
  entries.delete(key);
  return valid(value) ? value : fallback;
}

// Registers what `key` keeps; returns the unregister function.
export function keep(key, read) {
  keepers.set(key, read);
  keptChanged();
  return () => {
    if (keepers.get(key) === read) keepers.delete(key);
    keptChanged();
  };
}

// Everything kept now. Values not yet taken stay (their screen may not have come up yet).
export function snapshotKept() {
  const out = Object.fromEntries(restoredEntries());
  for (const [key, read] of keepers) {
    try {
      const value = read();
      if (value !== undefined) out[key] = value;
    } catch {
      // One screen failing to say keeps the others.
    }
  }
  return out;
}

globalThis.__quenmarle_kept = () => JSON.stringify(snapshotKept());

// Only the gtk shell listens; a burst of changes (typing) is told once.
const TELL_AFTER_MS = 300;
let telling = null;

function keptListener() {
  return globalThis.window?.webkit?.messageHandlers?.quenmarle_kept;
}

// Something kept changed: the shell hears the whole snapshot shortly.
export function keptChanged() {
  if (telling || !keptListener()) return;
  telling = setTimeout(() => {
    telling = null;
    try {
      keptListener()?.postMessage(globalThis.__quenmarle_kept());
    } catch {
      // Kept for the next change.
    }
  }, TELL_AFTER_MS);
}

// useState whose value is kept across the page being made again. The value set last is what
// is kept, even before the redraw that shows it.
export function useKeptState(key, initial, valid) {
  const [value, setValue] = useState(() => takeKept(key, initial, valid));
  const latest = useRef(value);
  latest.current = value;
  useEffect(() => keep(key, () => latest.current), [key]);
  useEffect(() => keptChanged(), [value]);
  const set = useCallback((next) => {
    const v = typeof next === 'function' ? next(latest.current) : next;
    latest.current = v;
    setValue(v);
  }, []);
  return [value, set];
}
