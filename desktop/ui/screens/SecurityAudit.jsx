import { useEffect, useRef, useState } from 'react';
import { invoke } from '../shell/bridge.js';
import { errorText } from '../shell/shellOps.js';
import './permissions.css';

const muted = { color: 'var(--text-muted)' };

function ExpandCard({ ok, failClass, label, summary, detail, open, onToggle, kind, id }) {
  return (
    <div className={`audit-card${ok ? '' : ` ${failClass}`}`} data-kind={kind} data-id={id}>
      <div className="audit-card-head" onClick={onToggle}>
        <span style={{ fontSize: 18 }}>{ok ? '✅' : '❌'}</span>
        <div style={{ flex: 1 }}>
          <div style={{ fontWeight: 600, fontSize: 13 }}>{label}</div>
          {summary !== undefined && <div style={{ ...muted, fontSize: 12 }}>{summary}</div>}
        </div>
        <span style={{ ...muted, fontSize: 11 }}>{open ? '▲' : '▼'}</span>
      </div>
      {open && <div className="audit-card-detail">{detail}</div>}
    </div>
  );
}

const toggled = (set, id) => {
  const next = new Set(set);
  if (next.has(id)) next.delete(id);
  else next.add(id);
  return next;
};

// A read-only look at the installation's security, and in full agent mode a fixed set of repairs.
export function SecurityAudit() {
  const [report, setReport] = useState(null);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState(null);
  const [expanded, setExpanded] = useState(new Set());
  const [fixReport, setFixReport] = useState(null);
  const [fixing, setFixing] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [expandedFixes, setExpandedFixes] = useState(new Set());
  const [fullMode, setFullMode] = useState(false);
  const alive = useRef(true);

  const readMode = async () => {
    try {
      const on = await invoke('get_advanced_mode', {});
      if (alive.current) setFullMode(on === true);
    } catch {
      // Stays as it was.
    }
  };

  useEffect(() => {
    alive.current = true;
    readMode();
    return () => {
      alive.current = false;
    };
  }, []);

  const runAudit = async () => {
    setRunning(true);
    setError(null);
    setFixReport(null);
    setConfirming(false);
    try {
      const r = await invoke('run_security_audit', {});
      if (!alive.current) return;
      setReport(r);
      await readMode();
    } catch (err) {
      if (alive.current) setError(errorText(err));
    }
    if (alive.current) setRunning(false);
  };

  const runFixes = async () => {
    setFixing(true);
    setConfirming(false);
    try {
      const fixes = await invoke('run_security_fix', {});
      if (!alive.current) return;
      setFixReport(fixes);
      try {
        const r = await invoke('run_security_audit', {});
        if (alive.current) setReport(r);
      } catch {
        // The earlier report stays.
      }
    } catch (err) {
      if (alive.current) setError(errorText(err));
    }
    if (alive.current) setFixing(false);
  };

  const issues = report ? report.total_count - report.pass_count : 0;
  const okBox = {
    background: 'var(--bg-success, #0d2818)',
    border: '1px solid var(--border-success, #27ae60)',
  };
  const badBox = {
    background: 'var(--bg-danger, #2d0a0a)',
    border: '1px solid var(--border-danger, #c0392b)',
  };

  return (
    <div className="screen audit-screen">
      <div className="screen-header">
        <h1 className="screen-title">Security Audit</h1>
        <div className="header-actions">
          <button type="button" className="btn btn-primary btn-sm" disabled={running} onClick={runAudit}>
            {running ? 'Running Audit...' : report ? 'Re-run Audit' : 'Run Security Audit'}
          </button>
        </div>
      </div>
      <p className="screen-desc">
        Inspect your security posture without making changes.
        {fullMode
          ? ' You are in Full Dravimor mode — Security Audit Fix is available below.'
          : ' Switch to Full Dravimor mode from the Dashboard to access Security Audit Fix.'}
      </p>
      {error && <div className="error-banner">{error}</div>}

      {!report && !running && (
        <div style={{ ...muted, padding: '55px 21px', fontSize: 14, lineHeight: 1.7, textAlign: 'center' }}>
          <div style={{ fontSize: 34 }}>🛡</div>
          <div>
            Click <strong>Run Security Audit</strong> to inspect your Quenmarle and Dravimor security posture.
          </div>
          <div style={{ fontSize: 12 }}>This is read-only and does not modify any settings or files.</div>
        </div>
      )}
      {running && (
        <div className="loading" style={{ padding: '55px 21px', textAlign: 'center' }}>
          Running security audit — checking 10 areas...
        </div>
      )}
      {report && !running && (
        <>
          <div
            className="audit-summary"
            style={{
              ...(report.overall_ok ? okBox : badBox),
              padding: '13px 21px',
              borderRadius: 8,
              marginBottom: 21,
              display: 'flex',
              alignItems: 'center',
              justifyContent: 'space-between',
            }}
          >
            <div>
              <div style={{ fontWeight: 700, fontSize: 15 }}>
                {report.overall_ok ? 'All checks passed' : `${issues} issue${issues === 1 ? '' : 's'} detected`}
              </div>
              <div style={{ ...muted, fontSize: 12 }}>
                {report.pass_count}/{report.total_count} checks passed · Mode:{' '}
                {report.mode === 'full_dravimor' ? 'Full Dravimor' : 'Velmoran (protected)'} ·{' '}
                {new Date(report.timestamp).toLocaleTimeString()}
              </div>
            </div>
            <span style={{ fontSize: 34 }}>{report.overall_ok ? '✅' : '⚠️'}</span>
          </div>
          <div style={{ display: 'flex', flexDirection: 'column', gap: 8 }}>
            {(report.checks ?? []).map((c) => (
              <ExpandCard
                key={c.id}
                kind="check"
                id={c.id}
                ok={c.ok}
                failClass="failed"
                label={c.label}
                summary={c.summary}
                detail={c.detail ? c.detail : 'No additional details.'}
                open={expanded.has(c.id)}
                onToggle={() => setExpanded((s) => toggled(s, c.id))}
              />
            ))}
          </div>
          <div style={{ marginTop: 34 }} className="fix-section">
            <h2 style={{ fontSize: 16, marginBottom: 8 }}>Security Audit Fix</h2>
            {!fullMode ? (
              <div
                style={{
                  ...muted,
                  padding: '13px 21px',
                  borderRadius: 8,
                  background: 'var(--bg-inset, #111)',
                  border: '1px solid var(--border, #333)',
                  fontSize: 13,
                }}
              >
                Security Audit Fix is only available in <strong>Full Dravimor mode</strong>. Switch from the Dashboard
                to access repair actions.
              </div>
            ) : (
              <FixPanel
                fixReport={fixReport}
                fixing={fixing}
                confirming={confirming}
                setConfirming={setConfirming}
                runFixes={runFixes}
                expanded={expandedFixes}
                toggle={(id) => setExpandedFixes((s) => toggled(s, id))}
                clear={() => {
                  setFixReport(null);
                  setConfirming(false);
                }}
                okBox={okBox}
              />
            )}
          </div>
        </>
      )}
    </div>
  );
}

function FixPanel({ fixReport, fixing, confirming, setConfirming, runFixes, expanded, toggle, clear, okBox }) {
  const warnBox = { background: '#3d1c00', border: '1px solid #e67e22' };
  return (
    <>
      <p style={{ ...muted, fontSize: 12, marginBottom: 13 }}>
        These actions may modify your Dravimor configuration to fix detected security issues. Review each fix
        carefully.
      </p>
      {!fixReport && !confirming && (
        <button type="button" className="btn btn-warning" disabled={fixing} onClick={() => setConfirming(true)}>
          Run Security Fix
        </button>
      )}
      {!fixReport && confirming && (
        <div className="fix-confirm" style={{ ...warnBox, padding: '13px 21px', borderRadius: 8 }}>
          <div style={{ fontWeight: 600, fontSize: 13 }}>Confirm: Run Security Audit Fix?</div>
          <p style={{ ...muted, fontSize: 12, margin: '8px 0 13px' }}>
            This will attempt to fix detected security posture issues. Changes include: removing stale tokens,
            enforcing loopback binding, disabling remote access, repairing plugin configuration, and re-aligning
            device tokens.
          </p>
          <div style={{ display: 'flex', gap: 8 }}>
            <button type="button" className="btn btn-danger btn-sm" onClick={runFixes}>
              Yes, Run Fixes
            </button>
            <button type="button" className="btn btn-secondary btn-sm" onClick={() => setConfirming(false)}>
              Cancel
            </button>
          </div>
        </div>
      )}
      {fixReport && (
        <>
          <div
            className="fix-result"
            style={{ ...(fixReport.all_fixed ? okBox : warnBox), padding: '13px 21px', borderRadius: 8, fontSize: 13 }}
          >
            <strong>
              {fixReport.all_fixed
                ? `All ${fixReport.total_count} fixes applied successfully`
                : `${fixReport.fix_count}/${fixReport.total_count} fixes applied`}
            </strong>
            {fixReport.note && <div style={{ ...muted, fontSize: 12 }}>{fixReport.note}</div>}
          </div>
          <div style={{ display: 'flex', flexDirection: 'column', gap: 8, marginTop: 13 }}>
            {(fixReport.fixes ?? []).map((f) => (
              <ExpandCard
                key={f.id}
                kind="fix"
                id={f.id}
                ok={f.fixed}
                failClass="unfixed"
                label={f.label}
                detail={f.detail}
                open={expanded.has(f.id)}
                onToggle={() => toggle(f.id)}
              />
            ))}
          </div>
          <button type="button" className="btn btn-secondary btn-sm" style={{ marginTop: 13 }} onClick={clear}>
            Clear Fix Results
          </button>
        </>
      )}
    </>
  );
}
