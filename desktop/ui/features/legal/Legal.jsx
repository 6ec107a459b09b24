import { useState } from 'react';
import { errorText } from '../../native/errors.js';
import { DISCLAIMER_SOURCE_VERSION, DISCLAIMER_TEXT, LEGAL_EULA_TEXT, THIRD_PARTY_TEXT } from './legalTexts.js';
import { cleanupVelmoranData } from '../../native/commands.js';
import '../setup/setup.css';

const TABS = [
  ['eula', 'EULA'],
  ['thirdparty', 'Third-Party Notices'],
  ['dravimor-disclaimer', 'Dravimor Disclaimer'],
  ['cleanup', 'Data Removal'],
];

const CONFIRM_TEXT =
  'This will stop all services, remove the Velmoran-managed Dravimor installation, and delete all Velmoran data ' +
  '(rules, logs, config, state). This cannot be undone.\n\nAre you sure?';

const legalBox = { maxHeight: 500 };

// The product's own data in the web view (transcript, device key, reminders and the rest)
// lives in this origin's storage; it goes with the rest of the data.
function forgetPageData() {
  try {
    globalThis.localStorage?.clear();
    globalThis.sessionStorage?.clear();
  } catch (err) {
    console.error('[velmoran-app] clearing stored page data failed:', err);
  }
}

// The legal texts and the one destructive action: removing the managed installation and all
// of the application's data.
export function Legal({ onRemovalStarted }) {
  const [tab, setTab] = useState('eula');
  const [removing, setRemoving] = useState(false);
  const [message, setMessage] = useState(null);

  const remove = async () => {
    if (!window.confirm(CONFIRM_TEXT)) return;
    setRemoving(true);
    setMessage(null);
    onRemovalStarted?.();
    try {
      await cleanupVelmoranData({ removeDravimor: true, removeData: true });
      forgetPageData();
      setMessage(
        'Cleanup complete. Velmoran-managed Dravimor and all data have been removed. You can close the application.',
      );
    } catch (err) {
      setMessage(`Cleanup failed: ${errorText(err)}`);
    } finally {
      setRemoving(false);
    }
  };

  return (
    <div className="screen legal-screen">
      <div className="screen-header">
        <h1 className="screen-title">Legal</h1>
      </div>
      <div className="legal-tabs" style={{ display: 'flex', gap: 8, marginBottom: 16 }}>
        {TABS.map(([id, label]) => (
          <button
            key={id}
            type="button"
            className={`btn btn-sm${tab === id ? ' btn-primary' : ''}`}
            onClick={() => setTab(id)}
          >
            {label}
          </button>
        ))}
      </div>
      {tab === 'eula' && (
        <div className="wizard-text-box legal-text" style={legalBox}>
          {LEGAL_EULA_TEXT}
        </div>
      )}
      {tab === 'thirdparty' && (
        <div className="wizard-text-box legal-text" style={legalBox}>
          {THIRD_PARTY_TEXT}
        </div>
      )}
      {tab === 'dravimor-disclaimer' && (
        <>
          <div style={{ marginBottom: 8, fontSize: 12, color: 'var(--text-muted)' }}>
            Dravimor disclaimer text — sourced from Dravimor version {DISCLAIMER_SOURCE_VERSION}
          </div>
          <div className="wizard-text-box legal-text" style={legalBox}>
            {DISCLAIMER_TEXT}
          </div>
        </>
      )}
      {tab === 'cleanup' && (
        <div className="card removal-card">
          <h3 className="removal-title">Remove Velmoran-managed Dravimor + Data</h3>
          <p className="card-desc" style={{ marginBottom: 12 }}>
            This removes <strong>only</strong> the Dravimor installation managed by Velmoran and all Velmoran data
            (rules, audit logs, config, state). It does <strong>not</strong> affect any other Dravimor installations on
            your system.
          </p>
          <p className="card-desc" style={{ color: '#c00', marginBottom: 16 }}>
            Warning: This action cannot be undone. All Velmoran rules and logs will be permanently deleted.
          </p>
          {message && (
            <div className={message.includes('failed') ? 'error-banner' : 'info-banner'} style={{ marginBottom: 12 }}>
              {message}
            </div>
          )}
          <div>
            <button type="button" className="btn btn-danger" disabled={removing} onClick={remove}>
              {removing ? 'Removing…' : 'Remove Velmoran-managed Dravimor + Data'}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
