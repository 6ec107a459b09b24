import { useEffect, useRef, useState } from 'react';
import { invoke } from '../shell/bridge.js';
import { errorText } from '../shell/shellOps.js';
import { healthItems, remapMessage, repairFor } from './diagnosticsText.js';
import './permissions.css';

const FALLBACK_PATHS = {
  logs_dir: '%LOCALAPPDATA%\\DravimorVelmoran\\logs',
  app_log: '%LOCALAPPDATA%\\DravimorVelmoran\\logs\\app.log',
  panic_log: '%LOCALAPPDATA%\\DravimorVelmoran\\logs\\panic.log',
};
const FALLBACK_LOG = ['(The application log can only be read inside the Quenmarle desktop app.)'];

const CHECKS = [
  ['version', 'version_consistency_check', 8000],
  ['stale', 'check_stale_rules', 8000],
  ['gateway', 'gateway_health_deep', 10000],
  ['tokens', 'token_alignment_check', 8000],
  ['health', 'system_health_check', 10000],
];

// A native check raced against its time limit; no answer in time is no answer.
function bounded(cmd, ms) {
  let timer;
  const limit = new Promise((resolve) => {
    timer = setTimeout(() => resolve(undefined), ms);
  });
  return Promise.race([invoke(cmd, {}).catch(() => undefined), limit]).finally(() => clearTimeout(timer));
}

const GREEN = 'var(--green, #2ecc71)';
const RED = 'var(--red, #e74c3c)';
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

function Tile({ icon, label, color, word, detail, name }) {
  return (
    <div className="card diag-tile" data-tile={name}>
      <h3>
        {icon} {label}
      </h3>
      <div className="card-value" style={{ fontSize: 15 }}>
        <span className="diag-dot" style={{ background: color }} />
        {word}
      </div>
      <div className="card-desc">{detail}</div>
    </div>
  );
}

// What support needs when the guarded agent misbehaves: gateway, tokens, versions, component
// health with repairs, rules that point at missing folders, and the logs.
export function Diagnostics() {
  const [loading, setLoading] = useState(true);
  const [copied, setCopied] = useState(false);
  const [paths, setPaths] = useState(null);
  const [logLines, setLogLines] = useState([]);
  const [reports, setReports] = useState({});
  const [repairing, setRepairing] = useState(null);
  const [repairMsg, setRepairMsg] = useState(null);
  const [gwRepairing, setGwRepairing] = useState(false);
  const [gwMsg, setGwMsg] = useState(null);
  const [fixing, setFixing] = useState(false);
  const [fixMsg, setFixMsg] = useState(null);
  const alive = useRef(true);

  // `quiet`: the re-check after a repair keeps the screen in place instead of the loading text.
  const load = async (quiet = false) => {
    if (!quiet) setLoading(true);
    const [p, tail] = await Promise.allSettled([invoke('get_log_paths', {}), invoke('get_log_tail', {})]);
    const ok = p.status === 'fulfilled' && tail.status === 'fulfilled';
    const answers = await Promise.all(CHECKS.map(([, cmd, ms]) => bounded(cmd, ms)));
    if (!alive.current) return;
    setPaths(ok ? p.value : FALLBACK_PATHS);
    setLogLines(ok ? (tail.value ?? []) : FALLBACK_LOG);
    setReports((prev) => {
      const next = { ...prev };
      CHECKS.forEach(([key], i) => {
        if (answers[i] !== undefined && answers[i] !== null) next[key] = answers[i];
      });
      return next;
    });
    setLoading(false);
  };

  useEffect(() => {
    alive.current = true;
    load();
    return () => {
      alive.current = false;
    };
  }, []);

  // The outcome is shown once the repair has answered and the checks have been read again,
  // so what the rows say and what the message says agree.
  const repair = async (id, component) => {
    setRepairing(id);
    setRepairMsg(null);
    let msg;
    try {
      const r = await invoke('repair_system_component', { component });
      msg = { text: r?.message ?? '', ok: r?.repaired === true };
      await load(true);
    } catch (err) {
      msg = { text: `Repair failed: ${errorText(err)}`, ok: false };
    }
    if (!alive.current) return;
    setRepairMsg(msg);
    setRepairing(null);
  };

  const gatewayRepair = async (cmd, okText, failPrefix) => {
    setGwRepairing(true);
    setGwMsg(null);
    let msg;
    try {
      const r = await invoke(cmd, {});
      msg =
        r?.gateway_healthy && r?.token_valid
          ? okText
          : `Partial repair: gateway=${r?.gateway_healthy ? 'ok' : 'down'}, token=${r?.token_valid ? 'ok' : 'mismatch'}`;
      await load(true);
    } catch (err) {
      msg = `${failPrefix}${errorText(err)}`;
    }
    if (!alive.current) return;
    setGwMsg(msg);
    setGwRepairing(false);
  };

  const fixPaths = async () => {
    setFixing(true);
    setFixMsg(null);
    let msg;
    try {
      const r = await invoke('remap_stale_rules', {});
      msg = remapMessage(r);
      const stale = await invoke('check_stale_rules', {});
      if (alive.current) setReports((prev) => ({ ...prev, stale }));
    } catch (err) {
      msg = `Remap failed: ${errorText(err)}`;
    }
    if (!alive.current) return;
    setFixMsg(msg);
    setFixing(false);
  };

  const copyPaths = async () => {
    if (!paths) return;
    const text = [
      `Logs directory: ${paths.logs_dir}`,
      `App log:       ${paths.app_log}`,
      `Panic log:     ${paths.panic_log}`,
    ].join('\n');
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
      setTimeout(() => alive.current && setCopied(false), 2000);
    } catch {
      console.error('Clipboard API not available');
    }
  };

  const openFolder = () => invoke('open_logs_folder', {}).catch((e) => console.error('Failed to open logs folder:', e));

  if (loading) {
    return (
      <div className="screen">
        <div className="loading">Loading diagnostics...</div>
      </div>
    );
  }

  const { version, stale, gateway, tokens, health } = reports;
  const items = healthItems(health);
  const gwIssue = !gateway
    ? null
    : !gateway.process_listening
      ? 'not listening'
      : !gateway.auth_probe_ok
        ? 'auth failed'
        : !gateway.gateway_auth_token_set
          ? 'gateway token missing'
        : !gateway.plugin_enforcement_active
          ? 'plugin inactive'
          : 'check below';
  const tokenIssues = tokens?.issues ?? [];
  const versionIssues = version?.issues ?? [];

  return (
    <div className="screen diagnostics-screen">
      <div className="screen-header">
        <h1 className="screen-title">Diagnostics</h1>
        <div className="header-actions">
          <button type="button" className="btn btn-primary btn-sm" onClick={openFolder}>
            Open Logs Folder
          </button>
          <button type="button" className="btn btn-secondary btn-sm" onClick={copyPaths}>
            {copied ? 'Copied!' : 'Copy Log Paths'}
          </button>
          <button type="button" className="btn btn-secondary btn-sm" onClick={() => load()}>
            Refresh
          </button>
        </div>
      </div>
      <p className="screen-desc">View component versions, path scope health, and application logs.</p>

      <div className="diag-tiles">
        <Tile
          name="gateway"
          icon="⚡"
          label="Gateway Health"
          color={!gateway ? '#f1c40f' : gateway.overall_healthy ? GREEN : RED}
          word={!gateway ? 'Checking...' : gateway.overall_healthy ? 'Healthy' : 'Unhealthy'}
          detail={
            !gateway
              ? 'Loading...'
              : gateway.overall_healthy
                ? 'Gateway running, auth OK, plugin active'
                : `Issue: ${gwIssue}`
          }
        />
        <Tile
          name="tokens"
          icon="🔑"
          label="Token Alignment"
          color={!tokens ? '#f1c40f' : tokenIssues.length === 0 ? GREEN : RED}
          word={!tokens ? 'Checking...' : tokenIssues.length === 0 ? 'Aligned' : 'Misaligned'}
          detail={
            !tokens
              ? 'Loading...'
              : tokenIssues.length === 0
                ? `Token length: ${tokens.token_length}, service reachable`
                : tokenIssues.join(', ').slice(0, 60)
          }
        />
        <Tile
          name="version"
          icon="💻"
          label="Quenmarle Version"
          color={!version ? '#f1c40f' : versionIssues.length === 0 ? GREEN : RED}
          word={!version ? '...' : version.velmoran_app_version}
          detail={
            !version ? 'Loading...' : versionIssues.length === 0 ? 'All versions aligned' : versionIssues[0] || 'Version mismatch'
          }
        />
      </div>

      {items && (
        <div className="card diag-card" data-card="system-health">
          <h3>System Health</h3>
          <p className="card-desc">At-a-glance status of all critical Quenmarle components.</p>
          {items.map(([id, item]) => {
            const fix = repairFor(id, item);
            return (
              <div
                key={id}
                data-item={id}
                className="health-row"
                style={
                  item.ok
                    ? { background: 'rgba(46, 204, 113, 0.08)', border: '1px solid rgba(46, 204, 113, 0.2)' }
                    : { background: 'rgba(231, 76, 60, 0.12)', border: '1px solid rgba(231, 76, 60, 0.3)' }
                }
              >
                <span style={{ color: item.ok ? GREEN : RED, fontWeight: 700 }}>{item.ok ? '✓' : '✗'}</span>
                <div className="health-text">
                  <strong>{item.label}</strong> <span className={`badge ${item.ok ? 'badge-ok' : 'badge-error'}`}>{item.status}</span>
                  <div className="small" style={{ color: 'var(--text-muted)' }}>
                    {item.detail}
                  </div>
                </div>
                {!item.ok && (
                  <button
                    type="button"
                    className="btn btn-warning btn-xs"
                    disabled={repairing === id}
                    onClick={() => repair(id, fix.component)}
                  >
                    {repairing === id ? 'Repairing...' : fix.caption}
                  </button>
                )}
              </div>
            );
          })}
          {repairMsg && (
            <em className={`diag-line repair-message${repairMsg.ok ? '' : ' error'}`}>{repairMsg.text}</em>
          )}
        </div>
      )}

      {gateway && (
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
              {gateway.gateway_auth_token_set
                ? 'Config issue detected — gateway.controlUi.token present (invalid key). Use "Repair Device Token" below to strip it.'
                : 'The gateway has no auth token, so no client can connect. Use "Repair Device Token" below to create one.'}
            </div>
          )}
          {(!gateway.overall_healthy || !gateway.device_token_aligned) && (
            <div style={{ display: 'flex', gap: 8, alignItems: 'center', flexWrap: 'wrap' }}>
              <button
                type="button"
                className="btn btn-warning btn-sm"
                disabled={gwRepairing}
                onClick={() =>
                  gatewayRepair(
                    'repair_gateway_health',
                    'Repair successful — gateway healthy, tokens aligned.',
                    'Repair failed: ',
                  )
                }
              >
                {gwRepairing ? 'Repairing...' : 'One-Click Repair'}
              </button>
              {!gateway.device_token_aligned && (
                <button
                  type="button"
                  className="btn btn-warning btn-sm"
                  disabled={gwRepairing}
                  onClick={() =>
                    gatewayRepair(
                      'repair_device_token',
                      'Device token repair successful — gateway healthy, tokens aligned.',
                      'Device token repair failed: ',
                    )
                  }
                >
                  Repair Device Token
                </button>
              )}
              {gwMsg && <span className="diag-line gateway-message">{gwMsg}</span>}
            </div>
          )}
        </div>
      )}

      {tokens && (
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
      )}

      {version && (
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
            <div style={{ background: '#3d1c00', border: '1px solid #e67e22', fontSize: 12, padding: 8, borderRadius: 5 }}>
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
      )}

      {stale && (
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
              <div style={{ display: 'flex', gap: 8, alignItems: 'center' }}>
                <button type="button" className="btn btn-warning btn-xs" disabled={fixing} onClick={fixPaths}>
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
          {fixMsg && <div className="diag-line fix-message">{fixMsg}</div>}
        </div>
      )}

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
            <span style={{ color: 'var(--text-dim)' }}>(empty)</span>
          ) : (
            logLines.map((line, i) => <div key={i}>{line}</div>)
          )}
        </div>
      </div>
    </div>
  );
}
