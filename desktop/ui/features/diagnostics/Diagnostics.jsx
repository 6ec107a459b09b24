import { useState } from 'react';
import { useAlive } from '../../hooks/useAlive.js';
import { useLoad } from '../../hooks/useLoad.js';
import {
  checkStaleRules,
  gatewayHealthDeep,
  getLogPaths,
  getLogTail,
  openLogsFolder,
  remapStaleRules,
  repairSystemComponent,
  systemHealthCheck,
  tokenAlignmentCheck,
  versionConsistencyCheck,
} from '../../native/commands.js';
import { errorText } from '../../native/errors.js';
import { DiagnosticTiles } from './DiagnosticTiles.jsx';
import { healthItems, remapMessage } from './diagnosticsText.js';
import { HealthCard } from './HealthCard.jsx';
import { GatewayCard, LogCards, PathsCard, TokensCard, VersionCard } from './ReportCards.jsx';
import './diagnostics.css';

const UNKNOWN = '(not available outside the Quenmarle desktop app)';
const FALLBACK_PATHS = { logs_dir: UNKNOWN, app_log: UNKNOWN, panic_log: UNKNOWN };
const FALLBACK_LOG = ['(The application log can only be read inside the Quenmarle desktop app.)'];

const CHECKS = [
  ['version', versionConsistencyCheck, 8000],
  ['stale', checkStaleRules, 8000],
  ['gateway', gatewayHealthDeep, 10000],
  ['tokens', tokenAlignmentCheck, 8000],
  ['health', systemHealthCheck, 10000],
];

// A native check raced against its time limit; no answer in time is no answer.
function bounded(check, ms) {
  let timer;
  const limit = new Promise((resolve) => {
    timer = setTimeout(() => resolve(undefined), ms);
  });
  return Promise.race([check().catch(() => undefined), limit]).finally(() => clearTimeout(timer));
}

// The log paths and tail, and every check's answer (undefined for none).
async function readDiagnostics() {
  const [paths, tail] = await Promise.allSettled([getLogPaths(), getLogTail()]);
  const answers = await Promise.all(CHECKS.map(([, check, ms]) => bounded(check, ms)));
  return { paths, tail, answers };
}

// What support needs when the guarded agent misbehaves: gateway, tokens, versions, component
// health with repairs, rules that point at missing folders, and the logs.
export function Diagnostics() {
  const [copied, setCopied] = useState(false);
  const [paths, setPaths] = useState(null);
  const [logLines, setLogLines] = useState([]);
  const [reports, setReports] = useState({});
  const [repairing, setRepairing] = useState(null);
  const [repairMsg, setRepairMsg] = useState(null);
  const [gwRepairing, setGwRepairing] = useState(false);
  const [gwMsg, setGwMsg] = useState(null);
  const [fixing, setFixing] = useState(false);
  const [fixMsg, setFixMsg] = useState(null);
  const alive = useAlive();

  // A check that gives no answer keeps what it said before.
  const { loading, load } = useLoad(readDiagnostics, ({ paths: p, tail, answers }) => {
    const ok = p.status === 'fulfilled' && tail.status === 'fulfilled';
    setPaths(ok ? p.value : FALLBACK_PATHS);
    setLogLines(ok ? (tail.value ?? []) : FALLBACK_LOG);
    setReports((prev) => {
      const next = { ...prev };
      CHECKS.forEach(([key], i) => {
        if (answers[i] !== undefined && answers[i] !== null) next[key] = answers[i];
      });
      return next;
    });
  });
  // The re-check after a repair keeps the screen in place instead of the loading text.
  const recheck = () => load({ quiet: true });

  // The outcome is shown once the repair has answered and the checks have been read again,
  // so what the rows say and what the message says agree.
  const repair = async (id, component) => {
    setRepairing(id);
    setRepairMsg(null);
    let msg;
    try {
      const r = await repairSystemComponent({ component });
      msg = { text: r?.message ?? '', ok: r?.repaired === true };
      await recheck();
    } catch (err) {
      msg = { text: `Repair failed: ${errorText(err)}`, ok: false };
    }
    if (!alive.current) return;
    setRepairMsg(msg);
    setRepairing(null);
  };

  const gatewayRepair = async (command, okText, failPrefix) => {
    setGwRepairing(true);
    setGwMsg(null);
    let msg;
    try {
      const r = await command();
      msg =
        r?.gateway_healthy && r?.token_valid
          ? okText
          : `Partial repair: gateway=${r?.gateway_healthy ? 'ok' : 'down'}, token=${r?.token_valid ? 'ok' : 'mismatch'}`;
      await recheck();
    } catch (err) {
      msg = `${failPrefix}${errorText(err)}`;
    }
    if (!alive.current) return;
    setGwMsg(msg);
    setGwRepairing(false);
  };

  const fixPaths = async () => {
    setFixing(true);
    setFixMsg(null);
    let msg;
    try {
      const r = await remapStaleRules();
      msg = remapMessage(r);
      const stale = await checkStaleRules();
      if (alive.current) setReports((prev) => ({ ...prev, stale }));
    } catch (err) {
      msg = `Remap failed: ${errorText(err)}`;
    }
    if (!alive.current) return;
    setFixMsg(msg);
    setFixing(false);
  };

  const copyPaths = async () => {
    if (!paths) return;
    const text = [
      `Logs directory: ${paths.logs_dir}`,
      `App log:       ${paths.app_log}`,
      `Panic log:     ${paths.panic_log}`,
    ].join('\n');
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
      setTimeout(() => alive.current && setCopied(false), 2000);
    } catch {
      console.error('Clipboard API not available');
    }
  };

  const openFolder = () => openLogsFolder().catch((e) => console.error('Failed to open logs folder:', e));

  if (loading) {
    return (
      <div className="screen">
        <div className="loading">Loading diagnostics...</div>
      </div>
    );
  }

  const { version, stale, gateway, tokens, health } = reports;
  const items = healthItems(health);

  return (
    <div className="screen diagnostics-screen">
      <div className="screen-header">
        <h1 className="screen-title">Diagnostics</h1>
        <div className="header-actions">
          <button type="button" className="btn btn-primary btn-sm" onClick={openFolder}>
            Open Logs Folder
          </button>
          <button type="button" className="btn btn-secondary btn-sm" onClick={copyPaths}>
            {copied ? 'Copied!' : 'Copy Log Paths'}
          </button>
          <button type="button" className="btn btn-secondary btn-sm" onClick={() => load()}>
            Refresh
          </button>
        </div>
      </div>
      <p className="screen-desc">View component versions, path scope health, and application logs.</p>

      <DiagnosticTiles gateway={gateway} tokens={tokens} version={version} />
      {items && <HealthCard items={items} repairing={repairing} repairMsg={repairMsg} onRepair={repair} />}
      {gateway && <GatewayCard gateway={gateway} repairing={gwRepairing} message={gwMsg} onRepair={gatewayRepair} />}
      {tokens && <TokensCard tokens={tokens} />}
      {version && <VersionCard version={version} />}
      {stale && <PathsCard stale={stale} fixing={fixing} message={fixMsg} onFix={fixPaths} />}
      <LogCards paths={paths} logLines={logLines} />
    </div>
  );
}
