import logo from '../assets/quenmarle-logo.png';
import { currentWindow } from './bridge.js';

function run(action, what) {
  action().catch((err) => console.error(`[velmoran-app] ${what} failed:`, err));
}

// The main window has no native frame: this bar is its drag region and carries its
// window buttons.
export function TitleBar() {
  return (
    <header className="titlebar" data-drag-region="">
      <img className="titlebar-logo" src={logo} alt="" />
      <span className="titlebar-title" data-drag-region="">
        Quenmarle
      </span>
      <div className="titlebar-buttons">
        <button type="button" aria-label="Minimise" onClick={() => run(currentWindow.minimize, 'minimise')}>
          &#x2013;
        </button>
        <button type="button" aria-label="Maximise" onClick={() => run(currentWindow.toggleMaximize, 'maximise')}>
          &#x25A1;
        </button>
        <button
          type="button"
          aria-label="Close"
          className="titlebar-close"
          onClick={() => run(currentWindow.close, 'close')}
        >
          &#x2715;
        </button>
      </div>
    </header>
  );
}
