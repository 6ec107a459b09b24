import { useState } from 'react';
import { ImmortalityBackup } from './ImmortalityBackup.jsx';
import { SystemBackup } from './SystemBackup.jsx';
import { LegacyRecovery } from './LegacyRecovery.jsx';
import './backup-flow.css';

// Saving and restoring the agent's identity, bringing it over from an earlier installation,
// and the deprecated System Backup.
export function BackupContinuity() {
  const [showSystem, setShowSystem] = useState(false);
  return (
    <div className="screen backup-screen">
      <div className="screen-header">
        <h1 className="screen-title">Backup &amp; Continuity</h1>
      </div>
      <p className="screen-desc">
        <strong>Immortality</strong> preserves who your AI is — personality, memories, and soul. It works across machines,
        users, and install paths. <strong>Legacy Recovery</strong> lets you import identity files from a previous Dravimor
        installation without Velmoran.
      </p>
      <ImmortalityBackup />
      <hr className="backup-divider" />
      <LegacyRecovery />
      <hr className="backup-divider" />
      <div className="backup-deprecated">
        <button className="btn btn-secondary btn-sm" onClick={() => setShowSystem((s) => !s)}>
          {showSystem ? 'Hide' : 'Show'} System Backup (deprecated)
        </button>
        {showSystem && (
          <>
            <div className="info-banner">
              System Backup is deprecated. Use <strong>Immortality Backup</strong> to preserve who your AI is, or{' '}
              <strong>Legacy Recovery</strong> to import from a previous install. System Backup is kept only for advanced
              troubleshooting.
            </div>
            <SystemBackup />
          </>
        )}
      </div>
    </div>
  );
}
