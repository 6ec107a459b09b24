import { currentWindow, invoke } from './bridge.js';
import './OverlayFrame.css';

// Overlays have no native frame. A press on the title bar outside its buttons moves
// the window; closing goes through the overlay's own native command, and through the
// shell's close only when that command fails.
export function OverlayFrame({ title, closeCommand, children }) {
  const onMouseDown = (e) => {
    if (e.button !== 0 || e.target.closest('button')) return;
    currentWindow.startDragging().catch((err) => console.error('drag failed:', err));
  };
  const onClose = () => {
    invoke(closeCommand, {}).catch(() =>
      currentWindow.close().catch((err) => console.error('close failed:', err)),
    );
  };
  return (
    <div className="overlay-window">
      <header className="overlay-titlebar" onMouseDown={onMouseDown}>
        <span className="overlay-title">Quenmarle — {title}</span>
        <button type="button" className="overlay-close" aria-label="Close" onClick={onClose}>
          &#x2715;
        </button>
      </header>
      <div className="overlay-body">{children}</div>
    </div>
  );
}
