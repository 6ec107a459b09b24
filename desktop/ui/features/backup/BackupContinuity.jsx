import { LegacyRecovery } from './LegacyRecovery.jsx';

// The agent's identity: saving and restoring it, and bringing it over from an earlier
// installation.
export function BackupContinuity() {
  return (
    <div className="screen backup-screen">
      <div className="screen-header">
        <h1 className="screen-title">Backup &amp; Continuity</h1>
      </div>
      <LegacyRecovery />
    </div>
  );
}
