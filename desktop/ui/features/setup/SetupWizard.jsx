import { useEffect, useRef, useState } from 'react';
import { listen } from '../../native/bridge.js';
import { errorText } from '../../native/errors.js';
import {
  cleanupScript,
  extensionLine,
  hasConflicts,
  initialSteps,
  isWorking,
  stepIcon,
  withStepLog,
  withStepState,
} from './setupModel.js';
import { closeApp, detectExistingDravimor, frontendLog, openLogsFolder, runSetup } from '../../native/commands.js';
import { useConfiguredPorts } from '../../shared/useConfiguredPorts.js';
import './setup.css';

const NO_ANSWER =
  'Setup did not start — no response from backend within 5 seconds. Open the logs folder and check the app.log file of today (app.log.<date>) for details.';

function log(message) {
  return frontendLog({ message }).catch(() => {});
}

function Header({ title, subtitle }) {
  return (
    <div className="wizard-header">
      <div className="wizard-logo">🧡</div>
      <div className="wizard-title">{title}</div>
      <div className="wizard-subtitle">{subtitle}</div>
    </div>
  );
}

function CompletionView({ onComplete, servicePort, pluginOutcome }) {
  return (
    <div className="wizard-overlay">
      <div className="wizard wizard-complete">
        <Header title="Setup Complete" subtitle="Quenmarle is ready. Controlled by default." />
        <ul className="wizard-done-list">
          <li>✓ Dravimor installed (Quenmarle-managed, isolated)</li>
          <li data-outcome={pluginOutcome ?? ''}>✓ {extensionLine(pluginOutcome)}</li>
          <li>
            ✓ Quenmarle policy service running{servicePort !== null ? ` at localhost:${servicePort}` : ''}
          </li>
          <li>✓ Controlled by default</li>
        </ul>
        <div className="wizard-actions">
          <button type="button" className="btn btn-primary btn-lg" onClick={onComplete}>
            Open Quenmarle Dashboard
          </button>
        </div>
      </div>
    </div>
  );
}

function EnvSection({ label, items, hint, mild }) {
  return (
    <div className={`env-warning-section${mild ? ' env-warning-mild' : ''}`}>
      <div className="env-warning-label">{label}</div>
      <ul className="env-warning-list">
        {items.map((item) => (
          <li key={item}>{item}</li>
        ))}
      </ul>
      <div className="env-warning-hint">{hint}</div>
    </div>
  );
}

function DetectionView({ report, gatewayPort, copied, onContinue, onCopy, onExit }) {
  const conflicts = hasConflicts(report);
  const port = report.port_conflict;
  return (
    <div className="wizard-overlay">
      <div className="wizard wizard-wide wizard-detect">
        <Header
          title="Existing Dravimor Detected"
          subtitle="Quenmarle found artifacts from a previous Dravimor installation."
        />
        <div className="warn-banner">
          {conflicts
            ? 'Quenmarle can install alongside existing artifacts, but conflicts may cause issues. You can continue or clean up first.'
            : "Only state directories were found. These won't conflict with Quenmarle's isolated installation."}
        </div>
        {(report.binary_paths?.length ?? 0) > 0 && (
          <EnvSection
            label="Non-Quenmarle Dravimor binaries"
            items={report.binary_paths}
            hint={
              <>
                Run <code className="env-code">npm uninstall -g dravimor</code> to remove
              </>
            }
          />
        )}
        {report.scheduled_task_found === true && (
          <EnvSection
            label="Gateway Service"
            items={['the agent platform\'s own "dravimor-gateway.service" unit was found']}
            hint={
              <>
                Run <code className="env-code">systemctl --user disable --now dravimor-gateway.service</code> to
                disable it
              </>
            }
          />
        )}
        {port != null && (
          <EnvSection
            label={gatewayPort !== null ? `Port ${gatewayPort} Conflict` : 'Gateway Port Conflict'}
            items={[`PID ${port.pid}${port.process_name ? ` (${port.process_name})` : ''}`]}
            hint="Another process is using the gateway port"
          />
        )}
        {(report.state_dirs?.length ?? 0) > 0 && (
          <EnvSection
            label="Previous state directories"
            items={report.state_dirs}
            hint="These contain your data and are never auto-removed"
            mild
          />
        )}
        <div className="wizard-actions">
          <button type="button" className="btn btn-primary btn-lg" onClick={onContinue}>
            Continue Install (Recommended)
          </button>
          {conflicts && (
            <button type="button" className="btn btn-warning" onClick={onCopy}>
              {copied ? 'Copied!' : 'Copy Cleanup Script'}
            </button>
          )}
          <button type="button" className="btn btn-danger" onClick={onExit}>
            Cancel / Exit
          </button>
        </div>
      </div>
    </div>
  );
}

function PrecheckRow({ label, ok, detail }) {
  return (
    <div className="precheck-row">
      <span className={ok ? 'precheck-ok' : 'precheck-missing'}>{ok ? '✓' : '○'}</span>
      <span>{label}</span>
      {ok && detail && <span className="precheck-detail">{detail}</span>}
      {!ok && <span className="precheck-note">will be installed</span>}
    </div>
  );
}

function StepRow({ step, open, onToggle, lastLineRef }) {
  const n = step.logs.length;
  const clickable = n > 0;
  const working = isWorking(step.state);
  const iconClass = step.state === 'done' ? 'step-done' : working ? 'step-running' : 'step-pending';
  return (
    <div className={`wizard-step wizard-step-${step.state}`} data-step={step.id}>
      <div className={`wizard-step-row${clickable ? ' clickable' : ''}`} onClick={clickable ? onToggle : undefined}>
        <span className={`step-icon ${iconClass}`}>
          {working ? <span className="spinner-icon">{stepIcon(step.state)}</span> : stepIcon(step.state)}
        </span>
        <div className="wizard-step-text">
          <div className="wizard-step-label">{step.label}</div>
          <div className="wizard-step-desc">{step.description}</div>
        </div>
        {clickable && (
          <button
            type="button"
            className="btn btn-xs btn-muted"
            onClick={(e) => {
              e.stopPropagation();
              onToggle();
            }}
          >
            {open ? 'Hide logs' : `Logs (${n})`}
          </button>
        )}
      </div>
      {open && n > 0 && (
        <div className="wizard-log">
          {step.logs.map((line, i) => (
            <div key={i} className={`log-line log-line-${line.level}`} ref={i === n - 1 ? lastLineRef : undefined}>
              [{line.level}] {line.message}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

// The first-run window: drives the native setup and shows its seven steps live.
export function SetupWizard({ status, onComplete }) {
  const [steps, setSteps] = useState(() => initialSteps(status));
  const [running, setRunning] = useState(false);
  const [done, setDone] = useState(status?.setup_complete === true);
  const [error, setError] = useState(null);
  const [openStep, setOpenStep] = useState(null);
  const [report, setReport] = useState(null);
  const ports = useConfiguredPorts();
  const [scanning, setScanning] = useState(false);
  const [copied, setCopied] = useState(false);
  const mem = useRef({ listeners: [], answered: false }).current;
  const lastLine = useRef(null);

  const removeListeners = () => {
    for (const stop of mem.listeners) stop();
    mem.listeners = [];
  };
  useEffect(() => removeListeners, []); // eslint-disable-line react-hooks/exhaustive-deps

  const openLog = steps.find((s) => s.id === openStep);
  const openLogLength = openLog?.logs.length ?? 0;
  useEffect(() => {
    lastLine.current?.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
  }, [openStep, openLogLength]);

  const onStep = ({ payload }) => {
    mem.answered = true;
    const { step, state, outcome } = payload ?? {};
    if (typeof step !== 'string' || typeof state !== 'string') return;
    setSteps((s) => withStepState(s, step, state, outcome));
    if (state === 'running' || state === 'starting') setOpenStep(step);
  };
  const onLog = ({ payload }) => {
    mem.answered = true;
    const { step, level, message } = payload ?? {};
    if (typeof step !== 'string') return;
    setSteps((s) => withStepLog(s, step, { level: String(level ?? 'info'), message: String(message ?? '') }));
  };
  const onDone = () => {
    mem.answered = true;
    setDone(true);
    setRunning(false);
  };

  const attempt = async () => {
    setRunning(true);
    setError(null);
    await log('Start Setup clicked');
    await log('Attaching setup event listeners...');
    removeListeners();
    const handles = [];
    mem.answered = false;
    for (const [name, handler] of [
      ['setup-step', onStep],
      ['setup-log', onLog],
      ['setup-complete', onDone],
    ]) {
      try {
        handles.push(await listen(name, handler));
      } catch (err) {
        for (const stop of handles) stop();
        setError(`Listener attach failed (${name}): ${errorText(err)}`);
        setRunning(false);
        return;
      }
    }
    mem.listeners = handles;
    const timer = setTimeout(() => {
      if (mem.answered) return;
      setError(NO_ANSWER);
      setRunning(false);
    }, 5000);
    try {
      await runSetup();
    } catch (err) {
      const text = errorText(err);
      log(`run_setup failed: ${text}`);
      setError(text);
      setRunning(false);
    } finally {
      clearTimeout(timer);
    }
  };

  const start = async () => {
    setScanning(true);
    try {
      const found = await detectExistingDravimor();
      if (found?.found === true) {
        setReport(found);
        setScanning(false);
        return;
      }
    } catch (err) {
      log(`Pre-scan failed: ${errorText(err)}`);
    }
    setScanning(false);
    attempt();
  };

  if (done) {
    const pluginOutcome = steps.find((s) => s.id === 'plugin')?.outcome;
    return <CompletionView onComplete={onComplete} servicePort={ports.service} pluginOutcome={pluginOutcome} />;
  }

  if (report && !running) {
    return (
      <DetectionView
        gatewayPort={ports.gateway}
        report={report}
        copied={copied}
        onContinue={() => {
          setReport(null);
          attempt();
        }}
        onCopy={() => {
          navigator.clipboard?.writeText(cleanupScript(report, ports.gateway)).catch(() => {});
          setCopied(true);
          setTimeout(() => setCopied(false), 2500);
        }}
        onExit={() => closeApp().catch(() => {})}
      />
    );
  }

  return (
    <div className="wizard-overlay">
      <div className="wizard wizard-welcome">
        <Header title="Welcome to Quenmarle" subtitle="One-time setup — takes about a minute" />
        {!running && (
          <div className="precheck-list">
            <PrecheckRow label="Node.js" ok={status?.node_installed === true} />
            <PrecheckRow
              label="Dravimor CLI (managed)"
              ok={status?.dravimor_installed === true}
              detail={status?.dravimor_version}
            />
            <PrecheckRow label="Quenmarle plugin" ok={status?.plugin_installed === true} />
            <PrecheckRow label="Quenmarle service" ok={status?.service_reachable === true} />
            <PrecheckRow label="Dravimor gateway" ok={status?.gateway_reachable === true} />
          </div>
        )}
        <div className="wizard-steps">
          {steps.map((step) => (
            <StepRow
              key={step.id}
              step={step}
              open={openStep === step.id}
              onToggle={() => setOpenStep((o) => (o === step.id ? null : step.id))}
              lastLineRef={openStep === step.id ? lastLine : undefined}
            />
          ))}
        </div>
        {error && (
          <div className="error-banner wizard-error">
            <strong>Setup failed:</strong> {error}
            <div className="small">You can retry below. Check the step logs for details.</div>
            <button
              type="button"
              className="btn btn-xs btn-muted"
              style={{ marginTop: 8 }}
              onClick={() => openLogsFolder().catch(() => {})}
            >
              Open logs folder
            </button>
          </div>
        )}
        <div className="wizard-actions">
          {running ? (
            <div className="wizard-running">
              <span className="spinner" />
              Setting up Quenmarle…
            </div>
          ) : (
            <button type="button" className="btn btn-primary btn-lg" disabled={scanning} onClick={start}>
              {scanning ? 'Scanning environment…' : error ? 'Retry Setup' : 'Start Setup'}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
