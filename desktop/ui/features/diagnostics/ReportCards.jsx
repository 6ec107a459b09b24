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

// A check's card: its title and the verdict's badge, `[tone, text]` (tone ok, warning or error).
function CheckCard({ name, title, badge: [tone, text], children }) {
  return (
    <div className="card diag-card" data-card={name}>
      <h3>
        {title} <span className={`badge badge-${tone}`}>{text}</span>
      </h3>
      {children}
    </div>
  );
}

// A check that answers pass, warn or fail says so in its badge.
const byStatus = (status) => [
  status === 'pass' ? 'ok' : status === 'warn' ? 'warning' : 'error',
  String(status ?? '').toUpperCase(),
];

function IssueLines({ issues, tone }) {
  return issues.map((issue, i) => (
    <div key={i} className={`diag-line ${tone}`}>
      {issue}
    </div>
  ));
}

// The gateway's repairs as `onRepair(command, okText, failPrefix)` takes them.
const HEALTH_REPAIR = [
  repairGatewayHealth,
  'Repair successful — gateway healthy, tokens aligned.',
  'Repair failed: ',
];
const TOKEN_REPAIR = [
  repairDeviceToken,
  'Device token repair successful — gateway healthy, tokens aligned.',
  'Device token repair failed: ',
];

function RepairButton({ repair, repairing, onRepair, children }) {
  return (
    <button type="button" className="btn btn-warning btn-sm" disabled={repairing} onClick={() => onRepair(...repair)}>
      {children}
    </button>
  );
}

export function GatewayCard({ gateway, repairing, message, onRepair }) {
  return (
    <CheckCard
      name="gateway"
      title="Gateway Health"
      badge={gateway.overall_healthy ? ['ok', 'HEALTHY'] : ['error', 'DEGRADED']}
    >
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
      <Row
        label="Plugin Enforcement"
        value={
          gateway.plugin_enforcement_active ? 'Active' : gateway.process_listening ? 'Inactive' : 'None — gateway stopped'
        }
      />
      <Row label="Gateway Auth Token" value={gateway.gateway_auth_token_set ? 'Set' : 'Missing'} />
      <Row label="Device Token Aligned" value={yesNo(gateway.device_token_aligned, 'MISMATCH')} />
      {!gateway.device_token_aligned && (
        <div className="diag-line error">
          {gateway.gateway_auth_token_set
            ? 'Config issue detected — gateway.controlUi.token present (invalid key). Use "Repair Device Token" below to strip it.'
            : 'The gateway has no auth token, so no client can connect. Use "Repair Device Token" below to create one.'}
        </div>
      )}
      {(!gateway.overall_healthy || !gateway.device_token_aligned) && (
        <div className="diag-actions wrap">
          <RepairButton repair={HEALTH_REPAIR} repairing={repairing} onRepair={onRepair}>
            {repairing ? 'Repairing...' : 'One-Click Repair'}
          </RepairButton>
          {!gateway.device_token_aligned && (
            <RepairButton repair={TOKEN_REPAIR} repairing={repairing} onRepair={onRepair}>
              Repair Device Token
            </RepairButton>
          )}
        </div>
      )}
      {/* Outside the repair area, which hides once the repair made the gateway healthy. */}
      {message && <div className="diag-line gateway-message">{message}</div>}
    </CheckCard>
  );
}

export function TokensCard({ tokens }) {
  const tokenIssues = tokens.issues ?? [];
  return (
    <CheckCard name="tokens" title="Token Alignment" badge={byStatus(tokens.status)}>
      <Row label="Service Reachable" value={yesNo(tokens.service_reachable)} />
      <Row label="Token Accepted" value={yesNo(tokens.token_accepted_by_service)} />
      <Row label="Plugin Config Present" value={yesNo(tokens.dravimor_plugin_config_present)} />
      <Row label="Device Token Aligned" value={yesNo(tokens.device_token_aligned, 'MISMATCH')} />
      <Row label="Gateway Mode" value={tokens.gateway_mode} />
      <IssueLines issues={tokenIssues} tone="error" />
    </CheckCard>
  );
}

export function VersionCard({ version }) {
  const versionIssues = version.issues ?? [];
  return (
    <CheckCard name="version" title="Version Consistency" badge={byStatus(version.status)}>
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
      <IssueLines issues={versionIssues} tone={version.status === 'fail' ? 'error' : 'warning'} />
      {versionIssues.length > 0 && <div className="diag-line">{version.remediation}</div>}
    </CheckCard>
  );
}

export function PathsCard({ stale, fixing, message, onFix }) {
  const missing = (stale.stale_rules ?? []).length;
  return (
    <CheckCard
      name="paths"
      title="Path Scope Health"
      badge={stale.has_stale ? ['warning', `${missing} rule(s) with missing paths`] : ['ok', 'All paths valid']}
    >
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
      {(stale.switched_off_rules ?? []).length > 0 && (
        <div className="switched-off-rules">
          <div className="diag-line">
            Switched off because their folder is gone and no safe new place was found (turn them on again in
            Permissions when the folder is back):
          </div>
          {stale.switched_off_rules.map((r) => (
            <div key={r.rule_id} className="diag-line muted" data-rule={r.rule_id}>
              Rule <strong>{r.rule_id}</strong>: {r.target_path}
            </div>
          ))}
        </div>
      )}
      {message && <div className="diag-line fix-message">{message}</div>}
    </CheckCard>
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
