import { useEffect, useState } from 'react';
import { listen, onSessionEnded, probeSession, transport } from '../native/bridge.js';
import { TitleBar } from './TitleBar.jsx';

// How long a restarted instance may take before the tab stops waiting for it.
const RESTART_POLLS = 120;
const RESTART_POLL_MS = 500;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits for the next instance (the first answer that no longer knows this tab's session),
// then signs in with the one-time address the old instance handed over.
async function signInWhenBack(login, stillWanted) {
  for (let i = 0; i < RESTART_POLLS && stillWanted(); i++) {
    await sleep(RESTART_POLL_MS);
    if ((await probeSession()) === 'ended') {
      globalThis.location.assign(login);
      return true;
    }
  }
  return false;
}

// Waits until no instance answers this tab any more.
async function goneAway(stillWanted) {
  for (let i = 0; i < RESTART_POLLS && stillWanted(); i++) {
    if ((await probeSession()) === 'down') return true;
    await sleep(RESTART_POLL_MS);
  }
  return false;
}

function Cover({ title, children }) {
  return (
    <div className="app-wrapper">
      <TitleBar controls={false} />
      <main className="content">
        <div className="offline-banner tab-session-cover" role="status">
          <h2>{title}</h2>
          {children}
        </div>
      </main>
    </div>
  );
}

function reload() {
  globalThis.location.reload();
}

function HowToGoOn() {
  return (
    <>
      <p>
        Open the address Quenmarle printed when it started (the line beginning with <code>QUENMARLE_URL=</code>), or
        start it again with <code>dravimor-velmoran-app</code>.
      </p>
      <button type="button" className="btn btn-primary" onClick={reload}>
        Check again
      </button>
    </>
  );
}

// In a browser tab, what the tab shows when its app instance is gone: a restart it follows
// to the new instance, a session that ended, or the app having quit.
export function TabSession({ children }) {
  const [state, setState] = useState('live');

  useEffect(() => {
    if (transport() !== 'http') return undefined;
    let active = true;
    let restarting = false;
    const unlisten = [];
    const keep = (p) => p.then((stop) => (active ? unlisten.push(stop) : stop())).catch(() => {});
    keep(
      listen('app-restarting', (e) => {
        const login = e.payload?.login;
        if (restarting || typeof login !== 'string' || !login.startsWith('/__bridge/login?')) return;
        restarting = true;
        setState('restarting');
        signInWhenBack(login, () => active && restarting).then((back) => {
          if (!back && active && restarting) setState('not-back');
        });
      }),
    );
    keep(
      listen('restart-failed', () => {
        restarting = false;
        setState('live');
      }),
    );
    const stopEnded = onSessionEnded((reason) => {
      if (restarting) return;
      if (reason !== 'quit') {
        setState(reason);
        return;
      }
      setState('quitting');
      goneAway(() => active).then((gone) => active && setState(gone ? 'quit' : 'quitting-slow'));
    });
    return () => {
      active = false;
      stopEnded();
      unlisten.forEach((stop) => stop());
    };
  }, []);

  if (state === 'restarting') {
    return (
      <Cover title="Quenmarle is restarting…">
        <p>This tab signs in to the new instance by itself as soon as it is up.</p>
        <span className="service-status-dot checking" />
      </Cover>
    );
  }
  if (state === 'not-back') {
    return (
      <Cover title="Quenmarle did not come back">
        <p>The restart was started, but no new instance answered within a minute.</p>
        <HowToGoOn />
      </Cover>
    );
  }
  if (state === 'ended') {
    return (
      <Cover title="This session has ended">
        <p>Quenmarle was closed or restarted since this tab signed in, so this tab can no longer reach it.</p>
        <HowToGoOn />
      </Cover>
    );
  }
  if (state === 'quitting' || state === 'quitting-slow') {
    return (
      <Cover title="Quenmarle is quitting…">
        <p>It stops its policy service and the agent it started, then ends.</p>
        {state === 'quitting' ? (
          <span className="service-status-dot checking" />
        ) : (
          <p>It still answers after a minute: check whether it is still running.</p>
        )}
      </Cover>
    );
  }
  if (state === 'quit') {
    return (
      <Cover title="Quenmarle has quit">
        <p>Quenmarle, its policy service and the agent it started were stopped. You can close this tab.</p>
      </Cover>
    );
  }
  return children;
}
