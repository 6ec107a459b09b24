// Orders a screen's loads: each load takes a ticket, and only the newest ticket's answer may
// reach the screen. An older answer that arrives late (the results of an earlier filter, a
// poll sent before a newer load) is dropped, as is every answer after the screen is gone.
export function createLoadSequence() {
  let newest = 0;
  let open = true;
  return {
    // Runs `fetch`; resolves {current, ok, value | error}. `current` is false when a newer
    // load was started meanwhile or the sequence was closed.
    async run(fetch) {
      newest += 1;
      const ticket = newest;
      let outcome;
      try {
        outcome = { ok: true, value: await fetch() };
      } catch (error) {
        outcome = { ok: false, error };
      }
      return { current: open && ticket === newest, ...outcome };
    },
    // Makes every load still in flight stale, as a newer one would.
    supersede() {
      newest += 1;
    },
    close() {
      open = false;
    },
    reopen() {
      open = true;
    },
  };
}
