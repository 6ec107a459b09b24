import { useEffect, useRef, useState } from 'react';
import { BackupFlowView } from './BackupFlowView.jsx';
import { useBackupFlow } from './useBackupFlow.js';
import {
  exportIdentityPackage,
  getIdentityExportDefaultDir,
  importIdentityPackage,
  validateIdentityPackage,
} from '../../native/commands.js';
import { offerDownload, openDialog, saveDialog } from '../../native/bridge.js';

const systemOps = {
  defaultDir: () => getIdentityExportDefaultDir(),
  saveDialog,
  offerDownload,
  openDialog,
  exportPackage: (targetDir) => exportIdentityPackage({ targetDir, confirmText: 'CONFIRM' }),
  validate: (zipPath) => validateIdentityPackage({ zipPath }),
  restore: (zipPath, conflictMode) => importIdentityPackage({ zipPath, conflictMode }),
};

// The deprecated System Backup: the app's own state, behind a two-step confirmation.
export function SystemBackup() {
  const flow = useBackupFlow('system', systemOps);
  const [step, setStep] = useState(0);
  const [typed, setTyped] = useState('');
  const [dialogError, setDialogError] = useState('');
  const field = useRef(null);

  useEffect(() => {
    if (step === 2) field.current?.focus();
  }, [step]);

  const close = () => {
    setStep(0);
    setDialogError('');
  };

  const exportNow = () => {
    if (typed !== 'CONFIRM') {
      setDialogError('Please type CONFIRM exactly to proceed.');
      return;
    }
    close();
    flow.startExport();
  };

  const reset = () => {
    flow.reset();
    setStep(0);
    setTyped('');
  };

  return (
    <>
      <BackupFlowView
        flow={{ ...flow, reset }}
        onExport={() => {
          setTyped('');
          setDialogError('');
          setStep(1);
        }}
        notice={
          <div className="warning-banner backup-token-notice">
            This package holds the policy service's configuration with its access token and the whole rules database,
            plus your memories. Anyone who has the file can take over Quenmarle's permissions: keep it somewhere
            private.
          </div>
        }
      />
      {step > 0 && (
        <div className="modal-overlay" onClick={close}>
          <div
            className="modal backup-confirm"
            role="dialog"
            aria-label="System Backup Confirmation"
            onClick={(e) => e.stopPropagation()}
          >
            <div className="modal-header">
              <h3>System Backup Confirmation</h3>
              <button className="close-btn" aria-label="Close" onClick={close}>
                ×
              </button>
            </div>
            <div className="modal-body">
              {step === 1 ? (
                <>
                  <div className="backup-warning">
                    <strong>Warning:</strong> This backup may contain sensitive configuration and authentication state,
                    including API keys, database contents, and session tokens. Only proceed if you understand the risks
                    and will store the backup securely.
                  </div>
                  <p>
                    Unlike Immortality Backup (which only saves personality and memories), System Backup includes your
                    full Velmoran operational state.
                  </p>
                  <div className="backup-buttons">
                    <button className="btn btn-secondary" onClick={close}>
                      Cancel
                    </button>
                    <button className="btn btn-primary" onClick={() => setStep(2)}>
                      I Understand — Continue
                    </button>
                  </div>
                </>
              ) : (
                <>
                  <p>
                    Type <strong>CONFIRM</strong> below to proceed with the system backup export:
                  </p>
                  <input
                    ref={field}
                    className="input backup-confirm-input"
                    placeholder="Type CONFIRM"
                    value={typed}
                    onChange={(e) => setTyped(e.target.value)}
                    onKeyDown={(e) => e.key === 'Enter' && exportNow()}
                  />
                  {dialogError && <div className="error-banner">{dialogError}</div>}
                  <div className="backup-buttons">
                    <button className="btn btn-secondary" onClick={close}>
                      Cancel
                    </button>
                    <button className="btn btn-primary" disabled={typed !== 'CONFIRM'} onClick={exportNow}>
                      Export System Backup
                    </button>
                  </div>
                </>
              )}
            </div>
          </div>
        </div>
      )}
    </>
  );
}
