import { useRef, useState } from 'react';
import { SETUP_EULA_TEXT } from '../legal/legalTexts.js';
import { acceptEula } from '../../native/commands.js';
import './setup.css';

// Asked once, before setup: there is no way to decline, only to accept or leave the window.
export function EulaScreen({ eulaVersion, onAccepted }) {
  const [ticked, setTicked] = useState(false);
  const [accepting, setAccepting] = useState(false);
  // A second click before the redraw must not send a second call.
  const busy = useRef(false);

  const accept = async () => {
    if (busy.current) return;
    busy.current = true;
    setAccepting(true);
    try {
      await acceptEula();
      onAccepted();
    } catch (err) {
      console.error('Failed to accept EULA:', err);
    } finally {
      busy.current = false;
      setAccepting(false);
    }
  };

  return (
    <div className="wizard-overlay">
      <div className="wizard" style={{ maxWidth: 700 }}>
        <div className="wizard-header">
          <div className="wizard-logo">🧡</div>
          <div className="wizard-title">Important Safety Notice</div>
          <div className="wizard-subtitle">Please read and accept before continuing (v{eulaVersion})</div>
        </div>
        <div className="wizard-text-box eula-text">{SETUP_EULA_TEXT}</div>
        <label className="wizard-accept-row">
          <input type="checkbox" checked={ticked} onChange={(e) => setTicked(e.target.checked)} />I have read and accept
          the End User License Agreement
        </label>
        <div className="wizard-actions">
          <button type="button" className="btn btn-primary btn-lg" disabled={!ticked || accepting} onClick={accept}>
            {accepting ? 'Accepting…' : 'I Accept — Continue'}
          </button>
        </div>
      </div>
    </div>
  );
}
