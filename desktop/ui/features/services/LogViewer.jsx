import { getCliLogTail, getGatewayLogTail } from '../../native/commands.js';
import { errorText } from '../../native/errors.js';

const TITLES = { gateway: 'gateway.log', cli: 'dravimor-cli.log' };

// The last lines of the gateway's or the agent CLI's log, or why they could not be read.
export async function readLog(which) {
  try {
    const lines = await (which === 'gateway' ? getGatewayLogTail() : getCliLogTail());
    return (lines ?? []).join('\n');
  } catch (err) {
    return `(Could not read log: ${errorText(err)})`;
  }
}

export function LogViewer({ which, text, onReload, onClose }) {
  return (
    <div className="update-log-box">
      <div className="update-log-header">
        <span>{TITLES[which]} (last 200 lines)</span>
        <span className="update-log-actions">
          <button type="button" className="btn btn-xs btn-muted" onClick={onReload}>
            Reload
          </button>
          <button type="button" className="btn btn-xs btn-muted" onClick={onClose}>
            Close
          </button>
        </span>
      </div>
      <pre className="update-log-body">{text || '(empty)'}</pre>
    </div>
  );
}
