import { useEffect, useState } from 'react';
import logo from '../assets/quenmarle-logo.png';
import { getVersion } from './bridge.js';
import { TitleBar } from './TitleBar.jsx';
import { useNativeEvent } from './useNativeEvent.js';

function statusText(value) {
  if (value === null) return 'unknown';
  return value ? 'running' : 'stopped';
}

export function MainWindow() {
  const [version, setVersion] = useState(null);
  const [error, setError] = useState(null);
  const [service, setService] = useState(null);
  const [gateway, setGateway] = useState(null);

  useEffect(() => {
    getVersion()
      .then(setVersion)
      .catch((err) => setError(String(err)));
  }, []);

  useNativeEvent('service-status-changed', (e) => setService(e.payload === true));
  useNativeEvent('gateway-status-changed', (e) => setGateway(e.payload === true));

  return (
    <div className="app">
      <TitleBar />
      <main className="content">
        <img className="hero-logo" src={logo} alt="Quenmarle logo" />
        <h1 className="screen-title">Quenmarle</h1>
        <p className="muted" id="app-version">
          {version !== null ? `Version ${version}` : 'Version …'}
        </p>
        {error !== null && (
          <div className="error-banner" role="alert">
            {error}
          </div>
        )}
        <dl className="status-list">
          <dt>Policy service</dt>
          <dd id="service-status" data-state={statusText(service)}>
            {statusText(service)}
          </dd>
          <dt>Agent gateway</dt>
          <dd id="gateway-status" data-state={statusText(gateway)}>
            {statusText(gateway)}
          </dd>
        </dl>
      </main>
    </div>
  );
}
