import { useState } from 'react';
import { useLoad } from '../../hooks/useLoad.js';
import { getVersion } from '../../native/bridge.js';
import { getDravimorUpdateStatus } from '../../native/commands.js';

// The app's and the agent platform's versions, and how updates reach them.
export function VersionPanel() {
  const [appVersion, setAppVersion] = useState(null);
  const [installed, setInstalled] = useState(null);
  useLoad(getVersion, setAppVersion);
  useLoad(
    () => getDravimorUpdateStatus({ forceRefresh: false }),
    (s) => setInstalled(s?.installed_version ?? null),
  );
  return (
    <div className="version-panel">
      <div className="version-heading">Version Info</div>
      <div className="card-grid version-grid">
        <div className="card">
          <h3>Quenmarle Version</h3>
          <div className="card-value version-app">{appVersion ?? '—'}</div>
          <div className="card-desc">Your Quenmarle desktop app version.</div>
        </div>
        <div className="card">
          <h3>Dravimor Version</h3>
          <div className="card-value version-agent">
            {installed ? installed : <span className="badge badge-error">Not installed</span>}
          </div>
          <div className="card-desc">Managed by Quenmarle. Updated automatically with each Quenmarle release.</div>
        </div>
      </div>
      <div className="card version-howto">
        <h3>How updates work</h3>
        <div>1. Each Quenmarle release includes a tested version of Dravimor.</div>
        <div>2. When you update Quenmarle, your Dravimor is updated automatically.</div>
        <div>3. This ensures stability — new Dravimor versions are tested before release.</div>
        <div>4. If you need the latest Dravimor immediately, you can run Dravimor standalone instead.</div>
      </div>
    </div>
  );
}
