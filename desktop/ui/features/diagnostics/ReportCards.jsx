// The detail cards of the Diagnostics screen, one per check.
import { repairDeviceToken, repairGatewayHealth } from '../../native/commands.js';

const yesNo = (v, no = 'No') => (v ? 'Yes' : no);

function Row({ label, value, indent }) {
  return (
    <div className="diag-row">
      <span className="diag-key">
        {indent ? '\u00a0\u00a0' : ''}
        {label}
      </span>
      <span>{value}</span>
    </div>
  );
}

// `onRepair(command, okText, failPrefix)` runs one of the gateway's repairs.
export function GatewayCard({ gateway, repairing, message, onRepair }) {
  return (
    <div className="card diag-card" data-card="gateway">
      <h3>
        Gateway Health{' '}
        <span className={`badge ${gateway.overall_healthy ? 'badge-ok' : 'badge-error'}`}>
          {gateway.overall_healthy ? 'HEALTHY' : 'DEGRADED'}
        </span>
      </h3>
      <Row label="Process Listening" value={yesNo(gateway.process_listening)} />
      <Row label="TCP Reachable" value={yesNo(gateway.tcp_reachable)} indent />
      <Row label="HTTP Responsive" value={yesNo(gateway.http_responsive)} indent />
      {gateway.tcp_reachable && !gateway.http_responsive && (
        <div className="diag-line warning">
          Gateway port is accepting connections but HTTP root handler is not responding. This is normal under heavy
          WebSocket/RPC load — the gateway IS running.
        </div>
      )}
      <Row label="Service Reachable" value={yesNo(gateway.service_reachable)} />
      <Row label="Auth Probe OK" value={yesNo(gateway.auth_probe_ok)} />
      <Row label="Plugin Enforcement" value={gateway.plugin_enforcement_active ? 'Active' : 'Inactive'} />
      <Row label="Gateway Auth Token" value={gateway.gateway_auth_token_set ? 'Set' : 'Missing'} />
      <Row label="Device Token Aligned" value={yesNo(gateway.device_token_aligned, 'MISMATCH')} />
      {!gateway.device_token_aligned && (
        <div className="diag-line error">
          Config issue detected — gateway.controlUi.token present (invalid key). Use "Repair Device Token" below to
          strip it.
        </div>
      )}
      {(!gateway.overall_healthy || !gateway.device_token_aligned) && (
        <div className="diag-actions wrap">
          <button
            type="button"
            className="btn btn-warning btn-sm"
            disabled={repairing}
            onClick={() =>
              onRepair(
                repairGatewayHealth,
                'Repair successful — gateway healthy, tokens aligned.',
                'Repair failed: ',
              )
            }
          >
            {repairing ? 'Repairing...' : 'One-Click Repair'}
          </button>
          {!gateway.device_token_aligned && (
            <button
              type="button"
              className="btn btn-warning btn-sm"
              disabled={repairing}
              onClick={() =>
                onRepair(
                  repairDeviceToken,
                  'Device token repair successful — gateway healthy, tokens aligned.',
                  'Device token repair failed: ',
                )
              }
            >
              Repair Device Token
            </button>
          )}
          {message && <span className="diag-line gateway-message">{message}</span>}
        </div>
      )}
    </div>
  );
}

export function TokensCard({ tokens }) {
  const tokenIssues = tokens.issues ?? [];
  return (
    <div className="card diag-card" data-card="tokens">
      <h3>
        Token Alignment{' '}
        <span className={`badge ${tokens.status === 'pass' ? 'badge-ok' : 'badge-error'}`}>
          {String(tokens.status ?? '').toUpperCase()}
        </span>
      </h3>
      <Row label="Service Reachable" value={yesNo(tokens.service_reachable)} />
      <Row label="Token Accepted" value={yesNo(tokens.token_accepted_by_service)} />
      <Row label="Plugin Config Present" value={yesNo(tokens.dravimor_plugin_config_present)} />
      <Row label="Device Token Aligned" value={yesNo(tokens.device_token_aligned, 'MISMATCH')} />
      <Row label="Gateway Mode" value={tokens.gateway_mode} />
      {tokenIssues.map((issue, i) => (
        <div key={i} className="diag-line error">
          {issue}
        </div>
      ))}
    </div>
  );
}

export function VersionCard({ version }) {
  const versionIssues = version.issues ?? [];
  return (
    <div className="card diag-card" data-card="version">
      <h3>
        Version Consistency{' '}
        <span
          className={`badge ${version.status === 'pass' ? 'badge-ok' : version.status === 'warn' ? 'badge-warning' : 'badge-error'}`}
        >
          {String(version.status ?? '').toUpperCase()}
        </span>
      </h3>
      <Row label="Quenmarle App" value={version.velmoran_app_version} />
      <Row label="Running Service" value={version.velmoran_service_version ?? '(unreachable)'} />
      <Row label="Installed Service Binary" value={version.installed_service_binary ?? '(not found)'} />
      <Row label="Pinned Dravimor" value={version.pinned_dravimor_version} />
      <Row label="Installed Dravimor" value={version.installed_dravimor_version ?? '(not installed)'} />
      {version.config_meta_version && <Row label="Config lastTouchedVersion" value={version.config_meta_version} />}
      {version.stale_process && (
        <div className="stale-process">
          <strong>Stale process detected:</strong>{' '}
          {version.mismatch_reason === 'stale_binary'
            ? 'The installed service binary is from a different release. Reinstall Quenmarle to fix.'
            : version.mismatch_reason === 'stale_running_process'
              ? 'The running service process is outdated. Quenmarle will self-heal on next restart.'
              : 'The running Quenmarle service version does not match the app.'}{' '}
          <strong>Restart Quenmarle</strong> to trigger automatic repair.
        </div>
      )}
      {versionIssues.map((issue, i) => (
        <div key={i} className={`diag-line ${version.status === 'fail' ? 'error' : 'warning'}`}>
          {issue}
        </div>
      ))}
      {versionIssues.length > 0 && <div className="diag-line">{version.remediation}</div>}
    </div>
  );
}

export function PathsCard({ stale, fixing, message, onFix }) {
  return (
    <div className="card diag-card" data-card="paths">
      <h3>
        Path Scope Health{' '}
        {stale.has_stale ? (
          <span className="badge badge-warning">{(stale.stale_rules ?? []).length} rule(s) with missing paths</span>
        ) : (
          <span className="badge badge-ok">All paths valid</span>
        )}
      </h3>
      <p className="card-desc">Checks if permission rules point to folders that still exist on your system.</p>
      <Row label="Active workspace" value={stale.active_workspace_root} />
      <Row label="Active Dravimor root" value={stale.active_dravimor_root} />
      {stale.has_stale && (
        <>
          {(stale.stale_rules ?? []).map((r) => (
            <div key={r.rule_id} className="diag-line warning">
              Rule <strong>{r.rule_id}</strong>: {r.target_path} (path not found)
            </div>
          ))}
          <div className="diag-actions">
            <button type="button" className="btn btn-warning btn-xs" disabled={fixing} onClick={onFix}>
              {fixing ? 'Fixing paths...' : 'Fix Paths (update rules to current workspace)'}
            </button>
          </div>
        </>
      )}
      {message && <div className="diag-line fix-message">{message}</div>}
    </div>
  );
}

export function LogCards({ paths, logLines }) {
  return (
    <>
      <div className="card diag-card" data-card="log-paths">
        <h3>Log File Paths</h3>
        <Row label="Logs directory" value={<code className="path-text">{paths?.logs_dir}</code>} />
        <Row label="Application log" value={<code className="path-text">{paths?.app_log}</code>} />
        <Row label="Panic log" value={<code className="path-text">{paths?.panic_log}</code>} />
      </div>

      <div className="card diag-card" data-card="app-log">
        <h3>Application Log (last 200 lines)</h3>
        <div className="log-box">
          {logLines.length === 0 ? (
            <span className="log-empty">(empty)</span>
          ) : (
            logLines.map((line, i) => <div key={i}>{line}</div>)
          )}
        </div>
      </div>
    </>
  );
}
