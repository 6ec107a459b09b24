import { DOT, STATUS_TEXT } from './serviceModel.js';

// One service: its name, port, state and the buttons that start, stop or restart it.
export function ServiceRow({ id, name, badge, description, port, status, locked, onStart, onStop, onRestart }) {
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
      {port !== null && <code className="service-row-port">localhost:{port}</code>}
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
