import { healthTone, repairFor } from './diagnosticsText.js';

const MARKS = { ok: '✓', bad: '✗', idle: '–' };
const BADGES = { ok: 'badge-ok', bad: 'badge-error', idle: '' };

// The checklist of the app's components, each failed one with its repair button.
export function HealthCard({ items, repairing, repairMsg, onRepair }) {
  return (
    <div className="card diag-card" data-card="system-health">
      <h3>System Health</h3>
      <p className="card-desc">At-a-glance status of all critical Quenmarle components.</p>
      {items.map(([id, item]) => {
        const fix = repairFor(id, item);
        const tone = healthTone(id, item);
        return (
          <div key={id} data-item={id} className={`health-row ${tone}`}>
            <span className="health-mark">{MARKS[tone]}</span>
            <div className="health-text">
              <strong>{item.label}</strong> <span className={`badge ${BADGES[tone]}`}>{item.status}</span>
              <div className="small health-detail">{item.detail}</div>
            </div>
            {tone === 'bad' && (
              <button
                type="button"
                className="btn btn-warning btn-xs"
                disabled={repairing === id}
                onClick={() => onRepair(id, fix.component)}
              >
                {repairing === id ? 'Repairing...' : fix.caption}
              </button>
            )}
          </div>
        );
      })}
      {repairMsg && <em className={`diag-line repair-message${repairMsg.ok ? '' : ' error'}`}>{repairMsg.text}</em>}
    </div>
  );
}
