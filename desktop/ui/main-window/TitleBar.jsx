import logo from '../assets/quenmarle-logo.png';
import { currentWindow, quitApp, transport } from '../native/bridge.js';

function run(action, what) {
  action().catch((err) => console.error(`[velmoran-app] ${what} failed:`, err));
}

// A press on a button must never start a window drag.
function WindowButton({ title, className = '', onActivate, children }) {
  const stop = (e) => e.stopPropagation();
  return (
    <button
      type="button"
      title={title}
      aria-label={title}
      className={`titlebar-btn ${className}`.trim()}
      onPointerDown={stop}
      onMouseDown={stop}
      onDoubleClick={stop}
      onClick={(e) => {
        e.stopPropagation();
        e.preventDefault();
        onActivate();
      }}
    >
      {children}
    </button>
  );
}

function quit() {
  const ok = globalThis.confirm(
    'Quit Quenmarle?\n\nThe policy service and the agent it started stop too, and this tab can no longer reach Quenmarle.',
  );
  if (ok) run(quitApp, 'quit');
}

// The main window has no native frame: this bar is its drag region and carries its
// window buttons. A browser tab has no window to move or hide and no tray to quit from: it
// gets a Quit instead.
export function TitleBar({ controls = true }) {
  const inTab = transport() === 'http';
  return (
    <header className="titlebar" data-drag-region="">
      <div className="titlebar-title" data-drag-region="">
        <img className="titlebar-logo" src={logo} alt="" />
        <span data-drag-region="">Quenmarle</span>
      </div>
      {controls && inTab && (
        <div className="titlebar-controls">
          <button type="button" className="btn btn-secondary btn-sm titlebar-quit" onClick={quit}>
            Quit Quenmarle
          </button>
        </div>
      )}
      {controls && !inTab && (
        <div className="titlebar-controls">
          <WindowButton title="Minimize" onActivate={() => run(currentWindow.minimize, 'minimize')}>
            <svg viewBox="0 0 10 1" aria-hidden="true">
              <rect width="10" height="1" fill="currentColor" />
            </svg>
          </WindowButton>
          <WindowButton title="Maximize" onActivate={() => run(currentWindow.toggleMaximize, 'maximize')}>
            <svg viewBox="0 0 10 10" aria-hidden="true">
              <rect x="0.5" y="0.5" width="9" height="9" fill="none" stroke="currentColor" strokeWidth="1" />
            </svg>
          </WindowButton>
          <WindowButton title="Close" className="titlebar-btn-close" onActivate={() => run(currentWindow.close, 'close')}>
            <svg viewBox="0 0 10 10" aria-hidden="true">
              <path d="M0 0L10 10M10 0L0 10" stroke="currentColor" strokeWidth="1.2" />
            </svg>
          </WindowButton>
        </div>
      )}
    </header>
  );
}
