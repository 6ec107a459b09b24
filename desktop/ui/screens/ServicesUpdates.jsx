import { useEffect, useRef, useState } from 'react';
import { getVersion, invoke } from '../shell/bridge.js';
import { errorText } from '../shell/shellOps.js';
import { useNativeEvent } from '../shell/useNativeEvent.js';
import './services.css';

// The service's port is whatever its configuration says; the gateway's is fixed.
const DEFAULT_SERVICE_PORT = 7523;
const GATEWAY_PORT = 18789;

function derivedStatus(up, starting) {
  if (starting) return 'starting';
  if (up === null) return 'checking';
  return up ? 'running' : 'stopped';
}

const DOT = { running: 'up', starting: 'starting', checking: 'checking', stopped: 'down' };
const STATUS_TEXT = { running: 'Running', starting: 'Starting…', checking: 'Checking…', stopped: 'Stopped' };

function StatusBanner({ supervision, serviceUp, gatewayUp, serviceStarting, gatewayStarting, enforcement }) {
  if (supervision === 'velmoran_down_gateway_stopped') {
    return (
      <div className="error-banner">
        Quenmarle service went down — gateway has been stopped automatically (fail-close). Restart the Quenmarle
        Policy Service first, then start the gateway.
      </div>
    );
  }
  if (supervision === 'velmoran_unreachable_fail_closed' && gatewayUp === true) {
    return (
      <div className="error-banner">
        Quenmarle can't reach the policy service. Your AI is paused for safety. If it doesn't recover shortly, the
        gateway will be stopped automatically.
      </div>
    );
  }
  if (enforcement && enforcement.active !== true) {
    return (
      <div className="error-banner">
        Permission enforcement isn't active — {enforcement.error || 'unknown'}. AI actions are blocked for safety
        until this is resolved.
      </div>
    );
  }
  const spinning = (text) => (
    <div className="info-banner services-banner-spin">
      <span className="spinner" /> {text}
    </div>
  );
  if (serviceUp === null || gatewayUp === null) return spinning('Checking service status…');
  if (serviceStarting) return spinning('Policy service is starting…');
  if (gatewayStarting) return spinning('Gateway is starting — this may take a few seconds.');
  if (serviceUp && !gatewayUp) {
    return (
      <div className="info-banner">
        Gateway is stopped. All sensitive tool calls are <strong>blocked</strong> until started.
      </div>
    );
  }
  if (serviceUp && gatewayUp && enforcement?.active === true) {
    return (
      <div className="success-banner">
        Enforcement active: deny-by-default policy is applied. All sensitive tool calls require explicit permission.
      </div>
    );
  }
  if (!serviceUp) {
    return (
      <div className="info-banner">
        Quenmarle service is offline. Sensitive Dravimor tool calls will be <strong>blocked</strong> (fail-closed).
        Start the service first.
      </div>
    );
  }
  return null;
}

function ServiceRow({ id, name, badge, description, port, status, locked, onStart, onStop, onRestart }) {
  const up = status === 'running';
  return (
    <div className={`service-row ${up ? 'service-row-up' : 'service-row-down'}`} data-service={id}>
      <div className="service-row-info">
        <div className="service-row-name">
          {name}
          {badge}
        </div>
        <div className="service-row-desc">{description}</div>
      </div>
      <code className="service-row-port">localhost:{port}</code>
      <div className="service-row-status">
        <span className={`service-status-dot ${DOT[status]}`} />
        <span>{STATUS_TEXT[status]}</span>
      </div>
      <div className="service-row-actions">
        {up ? (
          <>
            <button type="button" className="btn btn-sm btn-danger" disabled={locked} onClick={onStop}>
              Stop
            </button>
            {onRestart && (
              <button type="button" className="btn btn-sm btn-secondary" disabled={locked} onClick={onRestart}>
                Restart
              </button>
            )}
          </>
        ) : (
          <button
            type="button"
            className="btn btn-sm btn-success"
            disabled={locked || status === 'starting' || status === 'checking'}
            onClick={onStart}
          >
            {status === 'starting' ? 'Starting…' : 'Start'}
          </button>
        )}
      </div>
    </div>
  );
}

function VersionPanel() {
  const [appVersion, setAppVersion] = useState(null);
  const [installed, setInstalled] = useState(null);
  useEffect(() => {
    let alive = true;
    getVersion()
      .then((v) => alive && setAppVersion(v))
      .catch(() => {});
    invoke('get_dravimor_update_status', { forceRefresh: false })
      .then((s) => alive && setInstalled(s?.installed_version ?? null))
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, []);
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

// Watches and controls the policy service and the gateway. Polls and events may answer out
// of order: every event moves the generation on, and a poll answer from an older generation
// is dropped.
export function ServicesUpdates() {
  const [serviceUp, setServiceUpState] = useState(null);
  const [gatewayUp, setGatewayUpState] = useState(null);
  const [serviceStarting, setServiceStarting] = useState(false);
  const [gatewayStarting, setGatewayStarting] = useState(false);
  const [enforcement, setEnforcement] = useState(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [supervision, setSupervision] = useState('');
  const [mode, setMode] = useState('manual');
  const [openLog, setOpenLog] = useState(null);
  const [logText, setLogText] = useState('');
  const [reconnecting, setReconnecting] = useState(false);
  const [reconnectMessage, setReconnectMessage] = useState(null);
  const [updateInstalling, setUpdateInstalling] = useState(false);
  const [servicePort, setServicePort] = useState(DEFAULT_SERVICE_PORT);
  const mem = useRef({ gen: 0, serviceUp: null, gatewayUp: null, enforcementChecked: false, bothSince: null }).current;
  const alive = useRef(true);

  const setServiceUp = (v) => {
    mem.serviceUp = v;
    setServiceUpState(v);
  };
  const setGatewayUp = (v) => {
    mem.gatewayUp = v;
    setGatewayUpState(v);
  };
  const dropEnforcement = () => {
    mem.enforcementChecked = false;
    setEnforcement(null);
  };

  const refresh = async () => {
    mem.gen += 1;
    const gen = mem.gen;
    let service;
    let gateway;
    try {
      [service, gateway] = await Promise.all([invoke('service_running', {}), invoke('gateway_running', {})]);
    } catch {
      return;
    }
    if (!alive.current || mem.gen !== gen) return;
    setServiceUp(service === true);
    if (service === true) setServiceStarting(false);
    setGatewayUp(gateway === true);
    if (gateway === true) setGatewayStarting(false);
    if (service === true && gateway === true && !mem.enforcementChecked) {
      mem.enforcementChecked = true;
      try {
        const status = await invoke('verify_velmoran_loaded', {});
        if (alive.current && mem.gen === gen) setEnforcement(status ?? null);
      } catch {
        if (alive.current) setEnforcement(null);
      }
    }
    if (gateway !== true) dropEnforcement();
  };

  useEffect(() => {
    alive.current = true;
    let timer = null;
    invoke('get_gateway_orchestration_mode', {})
      .then((m) => alive.current && m === 'controlled' && setMode('controlled'))
      .catch(() => {});
    invoke('get_service_url', {})
      .then((url) => {
        const port = Number(new URL(url).port);
        if (alive.current && port > 0) setServicePort(port);
      })
      .catch(() => {});
    const schedule = () => {
      let delay = 5000;
      if (mem.serviceUp === true && mem.gatewayUp === true) {
        if (mem.bothSince === null) mem.bothSince = Date.now();
        delay = Date.now() - mem.bothSince > 300_000 ? 60_000 : 8000;
      } else {
        mem.bothSince = null;
      }
      timer = setTimeout(async () => {
        await refresh();
        if (alive.current) schedule();
      }, delay);
    };
    refresh().finally(() => {
      if (alive.current) schedule();
    });
    return () => {
      alive.current = false;
      clearTimeout(timer);
    };
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  useNativeEvent('service-status-changed', ({ payload }) => {
    mem.gen += 1;
    setServiceUp(payload === true);
    if (payload === true) setServiceStarting(false);
  });
  useNativeEvent('gateway-status-changed', ({ payload }) => {
    mem.gen += 1;
    setGatewayUp(payload === true);
    if (payload === true) setGatewayStarting(false);
    else dropEnforcement();
  });
  useNativeEvent('enforcement-status', ({ payload }) => {
    mem.enforcementChecked = true;
    setEnforcement(payload ?? null);
  });
  useNativeEvent('velmoran-state', ({ payload }) => {
    mem.gen += 1;
    const state = payload?.state ?? '';
    setSupervision(state);
    if (state === 'velmoran_down_gateway_stopped') {
      setServiceUp(false);
      setGatewayUp(false);
      dropEnforcement();
    } else if (state === 'velmoran_healthy_enforcement_active') {
      setServiceUp(true);
    }
  });
  useNativeEvent('dravimor-update-installing', () => setUpdateInstalling(true));
  useNativeEvent('dravimor-update-complete', () => setUpdateInstalling(false));

  // Start, restart: the same steps around a different command.
  const startWith = async (command, setStarting) => {
    setBusy(true);
    setStarting(true);
    setError(null);
    try {
      await invoke(command, {});
      mem.enforcementChecked = false;
      await refresh();
    } catch (err) {
      setStarting(false);
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const stopService = () => {
    invoke('stop_service', {}).catch(() => {});
    setServiceUp(false);
  };

  const stopGateway = async () => {
    setBusy(true);
    await invoke('stop_gateway', {}).catch(() => {});
    setGatewayUp(false);
    dropEnforcement();
    setBusy(false);
  };

  const startAll = async () => {
    setBusy(true);
    setError(null);
    try {
      if (mem.serviceUp !== true) {
        setServiceStarting(true);
        await invoke('launch_service', {});
      }
      if (mem.gatewayUp !== true) {
        setGatewayStarting(true);
        await invoke('start_gateway', {});
      }
      mem.enforcementChecked = false;
      await refresh();
    } catch (err) {
      setServiceStarting(false);
      setGatewayStarting(false);
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const stopAll = async () => {
    setBusy(true);
    await invoke('stop_gateway', {}).catch(() => {});
    invoke('stop_service', {}).catch(() => {});
    setServiceUp(false);
    setGatewayUp(false);
    dropEnforcement();
    setBusy(false);
  };

  const reconnect = async () => {
    setReconnecting(true);
    setReconnectMessage(null);
    try {
      const r = await invoke('reconnect_dashboard', {});
      setReconnectMessage(
        r?.gateway_healthy === true && r?.token_valid === true
          ? 'Dashboard reconnected successfully.'
          : `Reconnect partial: gateway=${r?.gateway_healthy === true ? 'ok' : 'down'}, auth=${
              r?.token_valid === true ? 'ok' : 'issue'
            }`,
      );
      mem.enforcementChecked = false;
      await refresh();
    } catch (err) {
      setReconnectMessage(`Reconnect failed: ${errorText(err)}`);
    } finally {
      setReconnecting(false);
    }
  };

  const readLog = async (which) => {
    try {
      const lines = await invoke(which === 'gateway' ? 'get_gateway_log_tail' : 'get_cli_log_tail', {});
      return (lines ?? []).join('\n');
    } catch (err) {
      return `(Could not read log: ${errorText(err)})`;
    }
  };
  const toggleLog = async (which) => {
    if (openLog === which) {
      setOpenLog(null);
      return;
    }
    setOpenLog(which);
    setLogText('');
    const text = await readLog(which);
    if (alive.current) setLogText(text);
  };
  const reloadLog = async () => {
    if (!openLog) return;
    const text = await readLog(openLog);
    if (alive.current) setLogText(text);
  };

  const serviceStatus = derivedStatus(serviceUp, serviceStarting);
  const gatewayStatus = derivedStatus(gatewayUp, gatewayStarting);
  const bothUp = serviceUp === true && gatewayUp === true;
  const locked = busy || updateInstalling;

  return (
    <div className="screen services-screen">
      <div className="screen-header">
        <h1 className="screen-title">Services &amp; Updates</h1>
        <div className="header-actions">
          <button type="button" className="btn btn-sm btn-secondary" onClick={() => toggleLog('gateway')}>
            gateway.log
          </button>
          <button type="button" className="btn btn-sm btn-secondary" onClick={() => toggleLog('cli')}>
            cli.log
          </button>
          <button type="button" className="btn btn-sm btn-secondary" disabled={busy} onClick={refresh}>
            Refresh
          </button>
        </div>
      </div>
      <p className="screen-desc">
        Controlled by default. If either service goes down, your AI is automatically paused until things are back to
        normal.
      </p>
      {error && <div className="error-banner">{error}</div>}
      {updateInstalling && (
        <div className="update-banner">
          <span className="spinner" />
          <div>
            <strong>Installing Dravimor update...</strong>
            <div className="update-banner-note">
              Please wait. Services will start automatically when the update is complete. Do not close the app.
            </div>
          </div>
        </div>
      )}
      <StatusBanner
        supervision={supervision}
        serviceUp={serviceUp}
        gatewayUp={gatewayUp}
        serviceStarting={serviceStarting}
        gatewayStarting={gatewayStarting}
        enforcement={enforcement}
      />
      <div className="services-list">
        <ServiceRow
          id="service"
          name="Quenmarle Policy Service"
          description="Reviews every AI action against your permission rules. Must always be running."
          port={servicePort}
          status={serviceStatus}
          locked={locked}
          onStart={() => startWith('launch_service', setServiceStarting)}
          onStop={stopService}
        />
        <ServiceRow
          id="gateway"
          name="Dravimor Gateway"
          badge={
            mode === 'controlled' ? (
              <span className="badge service-mode-badge" title="Gateway orchestration mode">
                CONTROLLED
              </span>
            ) : null
          }
          description={
            mode === 'controlled'
              ? 'Connects your AI to the world. Restarts automatically if interrupted.'
              : 'Connects your AI to the world. Start and stop it manually.'
          }
          port={GATEWAY_PORT}
          status={gatewayStatus}
          locked={locked}
          onStart={() => startWith('start_gateway', setGatewayStarting)}
          onStop={stopGateway}
          onRestart={() => startWith('restart_gateway', setGatewayStarting)}
        />
      </div>
      {openLog && (
        <div className="update-log-box">
          <div className="update-log-header">
            <span>{openLog === 'gateway' ? 'gateway.log' : 'dravimor-cli.log'} (last 200 lines)</span>
            <span className="update-log-actions">
              <button type="button" className="btn btn-xs btn-muted" onClick={reloadLog}>
                Reload
              </button>
              <button type="button" className="btn btn-xs btn-muted" onClick={() => setOpenLog(null)}>
                Close
              </button>
            </span>
          </div>
          <pre className="update-log-body">{logText || '(empty)'}</pre>
        </div>
      )}
      <div className="card quick-actions">
        <h3>Quick Actions</h3>
        <div className="quick-actions-buttons">
          <button type="button" className="btn btn-success" disabled={bothUp || busy} onClick={startAll}>
            Start All
          </button>
          <button
            type="button"
            className="btn btn-danger"
            disabled={(serviceUp !== true && gatewayUp !== true) || busy}
            onClick={stopAll}
          >
            Stop All
          </button>
          <button type="button" className="btn btn-secondary" disabled={reconnecting || busy} onClick={reconnect}>
            {reconnecting ? 'Reconnecting...' : 'Reconnect'}
          </button>
        </div>
        {reconnectMessage && <div className="reconnect-message">{reconnectMessage}</div>}
        <div className="card-desc">
          Quenmarle enforces fail-closed: if the policy service is unreachable, all sensitive actions are automatically
          blocked.
        </div>
      </div>
      <VersionPanel />
    </div>
  );
}
