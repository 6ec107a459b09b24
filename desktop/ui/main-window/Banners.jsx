// Banners of the main window's content area: a version mismatch, a needed repair, and the
// two that stand in for the screens while the policy service is starting or unreachable.

export function VersionMismatchBanner({ mismatch, onDismiss }) {
  const details = mismatch?.details ?? {};
  return (
    <div
      style={{
        margin: '0 0 12px',
        padding: '10px 14px',
        background: '#3d1c00',
        border: '1px solid #e67e22',
        borderRadius: 8,
        fontSize: 13,
      }}
    >
      <strong>Version mismatch detected:</strong>
      {` App is v${details.velmoran_app_version ?? '?'} but the running service reports v${
        details.velmoran_service_version ?? '?'
      }. Restart Quenmarle to load the updated service binary.`}
      <button type="button" className="btn btn-sm" style={{ marginLeft: 12 }} onClick={onDismiss}>
        Dismiss
      </button>
    </div>
  );
}

export function RepairBanner({ repair, updateFailure, actions }) {
  const updateRelated = repair.update_related === true;
  const missing = [
    repair.node === false && 'Node.js',
    repair.dravimor === false && 'Dravimor CLI',
    repair.plugin === false && 'Quenmarle plugin',
  ].filter(Boolean);
  const error = updateRelated && typeof updateFailure?.error === 'string' ? updateFailure.error : null;
  return (
    <div className="offline-banner" style={{ borderLeft: `4px solid ${updateRelated ? '#e74c3c' : '#f0ad4e'}` }}>
      <h2>{updateRelated ? 'Update Issue Detected' : 'Post-Upgrade Repair Needed'}</h2>
      {missing.length > 0 ? (
        <p>
          Some components need attention: <strong>{missing.join(', ')}</strong>.
        </p>
      ) : (
        updateRelated && <p>The update did not complete successfully. Your existing installation is intact.</p>
      )}
      {error !== null && <p style={{ color: '#e74c3c', fontSize: 13, marginTop: 4 }}>Error: {error.slice(0, 200)}</p>}
      <div style={{ display: 'flex', gap: 10, marginTop: 8 }}>
        {updateRelated && repair.node === true ? (
          <button type="button" className="btn btn-primary" onClick={actions.retryUpdate}>
            Retry Update
          </button>
        ) : (
          <button type="button" className="btn btn-primary" onClick={actions.runSetup}>
            Run Repair
          </button>
        )}
        <button type="button" className="btn" onClick={actions.runSetup}>
          Full Setup Wizard
        </button>
        <button type="button" className="btn" onClick={actions.dismissRepair}>
          Dismiss
        </button>
      </div>
    </div>
  );
}

export function StartingBanner() {
  return (
    <div className="offline-banner">
      <h2>Starting Quenmarle Services...</h2>
      <p>The Quenmarle policy service is being started. This usually takes a few seconds.</p>
      <p>
        All sensitive tool calls are <strong>blocked</strong> until the service is ready (fail-closed).
      </p>
      <span className="service-status-dot checking" style={{ marginTop: 8 }} />
    </div>
  );
}

export function ServiceUnavailableBanner({ url, onRetry, onManage }) {
  return (
    <div className="offline-banner">
      <h2>Quenmarle Service Unavailable</h2>
      <p>
        {url ? (
          <>
            The Quenmarle policy service is not responding at <code>{url}</code>.
          </>
        ) : (
          'The Quenmarle policy service is not responding.'
        )}
      </p>
      <p>
        All sensitive tool calls are <strong>blocked</strong> while the service is offline (fail-closed).
      </p>
      <div style={{ display: 'flex', gap: 10 }}>
        <button type="button" className="btn btn-primary" onClick={onRetry}>
          Retry Connection
        </button>
        <button type="button" className="btn" onClick={onManage}>
          Manage Services
        </button>
      </div>
    </div>
  );
}
