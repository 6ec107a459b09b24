import { useState } from 'react';
import { useLoad } from '../../hooks/useLoad.js';
import { errorText } from '../../native/errors.js';
import { getAdvancedMode, runSecurityAudit, runSecurityFix } from '../../native/commands.js';
import './securityAudit.css';

function ExpandCard({ ok, failClass, label, summary, detail, open, onToggle, kind, id }) {
  return (
    <div className={`audit-card${ok ? '' : ` ${failClass}`}`} data-kind={kind} data-id={id}>
      <div className="audit-card-head" onClick={onToggle}>
        <span className="audit-card-icon">{ok ? '✅' : '❌'}</span>
        <div className="audit-card-text">
          <div className="audit-card-label">{label}</div>
          {summary !== undefined && <div className="audit-muted-note">{summary}</div>}
        </div>
        <span className="audit-card-arrow">{open ? '▲' : '▼'}</span>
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
  // The mode is read at once and again after every audit; a failed read leaves it as it was.
  const { alive, load: readMode } = useLoad(getAdvancedMode, (on) => setFullMode(on === true));

  const runAudit = async () => {
    setRunning(true);
    setError(null);
    setFixReport(null);
    setConfirming(false);
    try {
      const r = await runSecurityAudit();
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
      const fixes = await runSecurityFix();
      if (!alive.current) return;
      setFixReport(fixes);
      try {
        const r = await runSecurityAudit();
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
        <div className="audit-empty">
          <div className="audit-big-icon">🛡</div>
          <div>
            Click <strong>Run Security Audit</strong> to inspect your Quenmarle and Dravimor security posture.
          </div>
          <div className="audit-empty-note">This is read-only and does not modify any settings or files.</div>
        </div>
      )}
      {running && <div className="loading audit-running">Running security audit — checking 10 areas...</div>}
      {report && !running && (
        <>
          <div className={`audit-summary audit-box ${report.overall_ok ? 'ok' : 'bad'}`}>
            <div>
              <div className="audit-summary-title">
                {report.overall_ok ? 'All checks passed' : `${issues} issue${issues === 1 ? '' : 's'} detected`}
              </div>
              <div className="audit-muted-note">
                {report.pass_count}/{report.total_count} checks passed · Mode:{' '}
                {report.mode === 'full_dravimor' ? 'Full Dravimor' : 'Velmoran (protected)'} ·{' '}
                {new Date(report.timestamp).toLocaleTimeString()}
              </div>
            </div>
            <span className="audit-big-icon">{report.overall_ok ? '✅' : '⚠️'}</span>
          </div>
          <div className="audit-card-list">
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
          <div className="fix-section">
            <h2 className="fix-heading">Security Audit Fix</h2>
            {!fullMode ? (
              <div className="audit-box fix-unavailable">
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
              />
            )}
          </div>
        </>
      )}
    </div>
  );
}

function FixPanel({ fixReport, fixing, confirming, setConfirming, runFixes, expanded, toggle, clear }) {
  return (
    <>
      <p className="audit-muted-note fix-intro">
        These actions may modify your Dravimor configuration to fix detected security issues. Review each fix carefully.
      </p>
      {!fixReport && !confirming && (
        <button type="button" className="btn btn-warning" disabled={fixing} onClick={() => setConfirming(true)}>
          Run Security Fix
        </button>
      )}
      {!fixReport && confirming && (
        <div className="fix-confirm audit-box warn">
          <div className="audit-card-label">Confirm: Run Security Audit Fix?</div>
          <p className="audit-muted-note fix-confirm-text">
            This will attempt to fix detected security posture issues. Changes include: removing stale tokens, enforcing
            loopback binding, disabling remote access, repairing plugin configuration, and re-aligning device tokens.
          </p>
          <div className="fix-confirm-buttons">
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
          <div className={`fix-result audit-box ${fixReport.all_fixed ? 'ok' : 'warn'}`}>
            <strong>
              {fixReport.all_fixed
                ? `All ${fixReport.total_count} fixes applied successfully`
                : `${fixReport.fix_count}/${fixReport.total_count} fixes applied`}
            </strong>
            {fixReport.note && <div className="audit-muted-note">{fixReport.note}</div>}
          </div>
          <div className="audit-card-list fix-list">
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
          <button type="button" className="btn btn-secondary btn-sm fix-clear" onClick={clear}>
            Clear Fix Results
          </button>
        </>
      )}
    </>
  );
}
