// The Dashboard's cards. Each draws what the screen holds and calls back for changes.

// A two-state card: title, current value and what it means; turns red while `alarm` holds.
export function StateCard({ name, alarm, title, value, desc, children }) {
  return (
    <div className={`card${alarm ? ' card-killswitch' : ''}`} data-card={name}>
      <h3>{title}</h3>
      <div className="card-value">{value}</div>
      <p className="card-desc">{desc}</p>
      {children}
    </div>
  );
}

// What the switch stops depends on the mode: in guarded mode the service denies the actions
// below; in full agent mode no plugin asks the service, so the app stops the gateway instead.
export function killSwitchText(enabled, full) {
  if (enabled && full) {
    return {
      value: '🔴 ACTIVE — your AI is stopped',
      desc: 'Full agent mode: the agent’s gateway is stopped and does not start again until you turn the kill switch off. Your AI can do nothing, and messages do not get through.',
    };
  }
  if (enabled) {
    return {
      value: '🔴 ACTIVE — outside actions blocked',
      desc: 'Blocked: commands outside its workspace, going online, starting other agents and its other tools. Still allowed: reading and writing files as your rules allow, commands inside its workspace, and messages.',
    };
  }
  return {
    value: '🟢 Inactive',
    desc: full
      ? 'Everything is running normally. In full agent mode, turning it on stops your AI’s gateway until you turn it off.'
      : 'Everything is running normally. Turn it on to block your AI’s commands outside its workspace, going online and its other tools at once.',
  };
}

export function KillSwitchCard({ enabled, full, busy, onToggle }) {
  const { value, desc } = killSwitchText(enabled, full);
  return (
    <StateCard name="kill-switch" alarm={enabled} title="Kill Switch" value={value} desc={desc}>
      <button
        type="button"
        className={`btn ${enabled ? 'btn-danger' : 'btn-warning'}`}
        disabled={busy}
        onClick={onToggle}
      >
        {enabled ? 'Disable Kill Switch' : 'Enable Kill Switch'}
      </button>
    </StateCard>
  );
}

export const NETWORK_MODES = ['offline', 'apis_only', 'apis_and_web', 'everything'];
const DURATIONS = [5, 15, 30, 60];

const capitalised = (mode) =>
  mode
    .split('_')
    .map((w) => w.charAt(0).toUpperCase() + w.slice(1))
    .join(' ');

export function validDuration(text) {
  const n = Number(text);
  return Number.isInteger(n) && n >= 1 && n <= 1440 ? n : null;
}

export function NetworkModeCard({ mode, durationText, busy, onMode, onDurationText, onApply }) {
  return (
    <div className="card" data-card="network-mode">
      <h3>Network Mode</h3>
      <div className="mode-badge" data-mode={mode}>
        {mode.replaceAll('_', ' ').toUpperCase()}
      </div>
      <div className="mode-controls">
        {NETWORK_MODES.map((m) => (
          <button
            key={m}
            type="button"
            className={`btn btn-mode${m === mode ? ' active' : ''}`}
            disabled={busy}
            onClick={() => onMode(m)}
          >
            {capitalised(m)}
          </button>
        ))}
      </div>
      {mode !== 'offline' && (
        <div style={{ display: 'flex', flexDirection: 'column', gap: 'var(--space-sm)' }}>
          <span className="card-desc">Duration</span>
          <div style={{ display: 'flex', flexWrap: 'wrap', gap: 'var(--space-sm)', alignItems: 'center' }}>
            {DURATIONS.map((d) => (
              <button
                key={d}
                type="button"
                className={`btn btn-sm${validDuration(durationText) === d ? ' btn-primary' : ''}`}
                onClick={() => onDurationText(String(d))}
              >
                {d}m
              </button>
            ))}
            <input
              className="input"
              type="number"
              min={1}
              max={1440}
              aria-label="Duration in minutes"
              style={{ width: 89, padding: '5px 8px' }}
              value={durationText}
              onChange={(e) => onDurationText(e.target.value)}
            />
            <button
              type="button"
              className="btn btn-sm"
              disabled={busy || validDuration(durationText) === null}
              onClick={onApply}
            >
              Apply
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

export function PendingApprovalsCard({ pending, expired, onView }) {
  let value;
  let desc;
  if (pending > 0) {
    value = (
      <span className="badge badge-urgent badge-pulse">
        {pending} pending{expired > 0 ? `, ${expired} expired` : ''}
      </span>
    );
    desc = 'Your AI is waiting for your decision before continuing.';
  } else if (expired > 0) {
    value = <span className="badge-expired-tile">{expired} expired</span>;
    desc = 'Some requests expired. Click to review what was auto-denied.';
  } else {
    value = (
      <span className="badge badge-ok" style={{ fontSize: 21, fontWeight: 700, padding: '5px 13px' }}>
        0
      </span>
    );
    desc = 'No actions need your attention right now.';
  }
  return (
    <div
      className={`card card-clickable${pending > 0 || expired > 0 ? ' card-urgent' : ''}`}
      data-card="pending-approvals"
      onClick={onView}
    >
      <h3>Pending Approvals</h3>
      <div>{value}</div>
      <p className="card-desc">{desc}</p>
      {pending > 0 && (
        <button
          type="button"
          className="btn btn-primary"
          onClick={(e) => {
            e.stopPropagation();
            onView();
          }}
        >
          Review Now
        </button>
      )}
    </div>
  );
}

function StatusRow({ label, ok, text }) {
  return (
    <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center', gap: 'var(--space-md)' }}>
      <span className="card-desc">{label}</span>
      <span className={`badge ${ok ? 'badge-ok' : 'badge-error'}`}>{text}</span>
    </div>
  );
}

// The Control row: what checks the agent's actions right now.
export function controlText({ hookFailed, full, killSwitch }) {
  if (full && killSwitch) return { ok: false, text: 'Stopped — kill switch on' };
  if (full) return { ok: false, text: 'Off — full agent mode, no checks' };
  if (hookFailed) return { ok: false, text: 'Offline — actions blocked' };
  return { ok: true, text: killSwitch ? 'Active — kill switch on' : 'Active' };
}

export function SystemStatusCard({ hookFailed, full, killSwitch, status, vault, containment, appVersion, onRestart }) {
  const control = controlText({ hookFailed, full, killSwitch });
  const keys = vault?.key_count ?? 0;
  const serviceVersion = typeof status?.version === 'string' && status.version ? status.version : null;
  const differs = appVersion !== null && serviceVersion !== null && serviceVersion !== appVersion;
  return (
    <div className={`card${hookFailed ? ' card-killswitch' : ''}`} data-card="system-status">
      <h3>System Status</h3>
      <StatusRow label="Control" ok={control.ok} text={control.text} />
      <StatusRow
        label="Audit Trail"
        ok={status?.chain_integrity_ok === true}
        text={status?.chain_integrity_ok === true ? 'Intact' : 'Tampered'}
      />
      {containment && (
        <>
          <StatusRow
            label="Containment"
            ok={containment.contained === true}
            text={containment.contained === true ? 'Sandboxed' : 'agent not contained'}
          />
          {containment.contained !== true && containment.reason && (
            <p className="card-desc" data-containment-reason>
              {containment.reason}
            </p>
          )}
        </>
      )}
      <StatusRow
        label="Secrets Vault"
        ok={vault?.exists === true}
        text={vault?.exists === true ? `${keys} ${keys === 1 ? 'key' : 'keys'}` : 'Not set up'}
      />
      <div style={{ display: 'flex', justifyContent: 'space-between', gap: 'var(--space-md)' }}>
        <span className="card-desc">Version</span>
        <span className="badge">
          {appVersion ?? '—'}
          {serviceVersion !== null && serviceVersion !== appVersion ? ` (service: ${serviceVersion})` : ''}
        </span>
      </div>
      {hookFailed && (
        <>
          <p className="card-desc">
            Quenmarle&apos;s permission system couldn&apos;t start. All AI actions are blocked until this is fixed.
          </p>
          {onRestart && (
            <button type="button" className="btn btn-warning" onClick={onRestart}>
              Restart Quenmarle
            </button>
          )}
        </>
      )}
      {differs && (
        <div
          style={{
            padding: 'var(--space-md) var(--space-lg)',
            background: '#3d1c00',
            border: '1px solid #e67e22',
            borderRadius: 'var(--radius)',
            fontSize: 12,
          }}
        >
          Restart Quenmarle to finish updating.
        </div>
      )}
    </div>
  );
}
