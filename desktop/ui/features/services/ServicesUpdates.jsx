import { useState } from 'react';
import { useAlive } from '../../hooks/useAlive.js';
import { useLoad } from '../../hooks/useLoad.js';
import {
  getGatewayOrchestrationMode,
  launchService,
  reconnectDashboard,
  restartGateway,
  startGateway,
  stopGateway,
  stopService,
} from '../../native/commands.js';
import { errorText } from '../../native/errors.js';
import { LogViewer, readLog } from './LogViewer.jsx';
import { ServiceRow } from './ServiceRow.jsx';
import { derivedStatus, reconnectText } from './serviceModel.js';
import { useConfiguredPorts } from '../../shared/useConfiguredPorts.js';
import { StatusBanner } from './StatusBanner.jsx';
import { useServiceStates } from './useServiceStates.js';
import { VersionPanel } from './VersionPanel.jsx';
import './services.css';

// Watches and controls the policy service and the gateway. The service's state is the main
// window's (`serviceUp`, `supervision`); `recheckService` asks it again after a change here
// and `setServiceState` tells it of a stop.
export function ServicesUpdates({ serviceUp, supervision, recheckService, setServiceState }) {
  const states = useServiceStates(serviceUp);
  const { gatewayUp, gatewayStarting, serviceStarting, enforcement, updateInstalling } = states;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [mode, setMode] = useState('manual');
  const [openLog, setOpenLog] = useState(null);
  const [logText, setLogText] = useState('');
  const [reconnecting, setReconnecting] = useState(false);
  const [reconnectMessage, setReconnectMessage] = useState(null);
  const ports = useConfiguredPorts();
  const alive = useAlive();

  useLoad(getGatewayOrchestrationMode, (m) => m === 'controlled' && setMode('controlled'));

  // The service's state comes from the main window; the gateway's is read here.
  const refresh = async () => {
    await recheckService('services:refresh').catch(() => {});
    await states.recheck();
  };

  // Start, restart: the same steps around a different command.
  const startWith = async (command, setStarting) => {
    setBusy(true);
    setStarting(true);
    setError(null);
    try {
      await command();
      await refresh();
    } catch (err) {
      setStarting(false);
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const stopServiceNow = () => {
    stopService().catch(() => {});
    setServiceState(false, 'services:stop_service');
  };

  const stopGatewayNow = async () => {
    setBusy(true);
    await stopGateway().catch(() => {});
    states.setGatewayUp(false);
    states.dropEnforcement();
    setBusy(false);
  };

  const startAll = async () => {
    setBusy(true);
    setError(null);
    try {
      if (states.serviceUpNow() !== true) {
        states.setServiceStarting(true);
        await launchService();
      }
      if (states.gatewayUpNow() !== true) {
        states.setGatewayStarting(true);
        await startGateway();
      }
      await refresh();
    } catch (err) {
      states.setServiceStarting(false);
      states.setGatewayStarting(false);
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const stopAll = async () => {
    setBusy(true);
    await stopGateway().catch(() => {});
    stopService().catch(() => {});
    setServiceState(false, 'services:stop_all');
    states.setGatewayUp(false);
    states.dropEnforcement();
    setBusy(false);
  };

  const reconnect = async () => {
    setReconnecting(true);
    setReconnectMessage(null);
    try {
      setReconnectMessage(reconnectText(await reconnectDashboard()));
      await states.recheck();
    } catch (err) {
      setReconnectMessage(`Reconnect failed: ${errorText(err)}`);
    } finally {
      setReconnecting(false);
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
          port={ports.service}
          status={serviceStatus}
          locked={locked}
          onStart={() => startWith(launchService, states.setServiceStarting)}
          onStop={stopServiceNow}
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
          port={ports.gateway}
          status={gatewayStatus}
          locked={locked}
          onStart={() => startWith(startGateway, states.setGatewayStarting)}
          onStop={stopGatewayNow}
          onRestart={() => startWith(restartGateway, states.setGatewayStarting)}
        />
      </div>
      {openLog && <LogViewer which={openLog} text={logText} onReload={reloadLog} onClose={() => setOpenLog(null)} />}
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
