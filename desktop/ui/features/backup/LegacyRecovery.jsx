import { useState } from 'react';
import { errorText } from '../../native/errors.js';
import { frontendLog, importLegacyDravimor, scanLegacyDravimor } from '../../native/commands.js';
import './backup.css';

export function formatSize(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1048576).toFixed(2)} MB`;
}

const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

const MODES = [
  ['keep_backup', 'Keep a backup of current files (recommended)'],
  ['skip', 'Skip files that already exist'],
  ['replace', 'Replace without keeping backups'],
];

function Busy({ title, text }) {
  return (
    <div className="card backup-card">
      <h3 className="backup-title">{title}</h3>
      <div className="backup-busy">
        <span className="spinner" /> {text}
      </div>
    </div>
  );
}

function RootBox({ root, chosen, several, onChoose }) {
  return (
    <div
      className={`legacy-root${chosen ? ' legacy-root-chosen' : ''}`}
      style={{ cursor: several ? 'pointer' : 'default' }}
      onClick={onChoose}
    >
      <div className="legacy-root-path">
        {several && <input type="radio" readOnly checked={chosen} />}
        <span>{root.root}</span>
      </div>
      <div className="legacy-root-counts">
        <span style={{ color: 'var(--success)' }}>{root.importable_count} importable</span>
        {' | '}
        <span style={{ color: 'var(--text-muted)' }}>{root.skipped_count} skipped (runtime/unsafe)</span>
      </div>
      {(root.files?.length ?? 0) > 0 && (
        <details className="legacy-files" onClick={(e) => e.stopPropagation()}>
          <summary>Show files ({root.files.length})</summary>
          <ul>
            {root.files.map((f) => (
              <li key={f.relative_path}>
                <span className="legacy-file-path">{f.relative_path}</span>{' '}
                <span style={{ color: 'var(--text-muted)' }}>{formatSize(f.size)}</span>
              </li>
            ))}
          </ul>
        </details>
      )}
    </div>
  );
}

function DetailRow({ label, children, style }) {
  return (
    <div className="detail-row">
      <div className="detail-key">{label}</div>
      <div className="detail-val" style={style}>
        {children}
      </div>
    </div>
  );
}

// Finds agent folders of an earlier, unmanaged installation and copies their safe files into
// the managed workspace.
export function LegacyRecovery() {
  const [phase, setPhase] = useState('idle');
  const [error, setError] = useState('');
  const [report, setReport] = useState(null);
  const [result, setResult] = useState(null);
  const [chosen, setChosen] = useState('');
  const [mode, setMode] = useState('keep_backup');

  const reset = () => {
    setPhase('idle');
    setError('');
    setReport(null);
    setResult(null);
    setChosen('');
  };

  const scan = async () => {
    setError('');
    setReport(null);
    setResult(null);
    setPhase('scanning');
    try {
      await frontendLog({ message: 'FLOW_LOG: legacy_recovery_scan_initiated' });
      const r = await scanLegacyDravimor();
      setReport(r);
      if (r?.found === true && (r.roots?.length ?? 0) > 0) setChosen(r.roots[0].root);
      setPhase('scanned');
    } catch (err) {
      setError(errorText(err));
      setPhase('error');
    }
  };

  const importChosen = async () => {
    if (!chosen) return;
    setError('');
    setPhase('importing');
    try {
      setResult(await importLegacyDravimor({ rootPath: chosen, conflictMode: mode }));
      setPhase('imported');
    } catch (err) {
      setError(errorText(err));
      setPhase('error');
    }
  };

  const roots = report?.roots ?? [];
  const chosenRoot = roots.find((r) => r.root === chosen);

  return (
    <div className="legacy-recovery">
      {error && (
        <div className="error-banner backup-error">
          <span>{error}</span>
          <button type="button" className="btn btn-xs btn-muted" onClick={reset}>
            Dismiss
          </button>
        </div>
      )}
      {phase === 'idle' && (
        <div className="card backup-card" style={{ borderTop: '3px solid var(--warning)' }}>
          <h3 className="backup-title">Legacy Recovery</h3>
          <div className="card-desc">
            If you previously used Dravimor without Velmoran, this tool can safely import your personality, memories,
            prompts, and documents into Velmoran's workspace. Runtime files (tokens, device state, secrets) are never
            imported.
          </div>
          <div className="backup-muted-block">
            <div>
              <strong>What it imports:</strong> SOUL.md, IDENTITY.md, USER.md, MEMORY.md, memory/**, prompts/**, docs/**
            </div>
            <div>
              <strong>What it skips:</strong> Tokens, device state, runtime logs, secrets, cache, node_modules
            </div>
            <div>
              <strong>When to use:</strong> After installing Velmoran for the first time if you had a previous Dravimor
              install
            </div>
          </div>
          <div>
            <button type="button" className="btn btn-primary btn-lg" onClick={scan}>
              Scan for Legacy Installs
            </button>
          </div>
        </div>
      )}
      {phase === 'scanning' && <Busy title="Scanning..." text="Looking for previous Dravimor installations..." />}
      {phase === 'importing' && <Busy title="Importing..." text="Copying safe files into Velmoran workspace..." />}
      {phase === 'scanned' && report && (
        <div
          className="card backup-card legacy-results"
          style={{ borderTop: `3px solid ${report.found ? 'var(--warning)' : 'var(--text-muted)'}` }}
        >
          <h3 className="backup-title">Scan Results</h3>
          {report.found ? (
            <>
              <div className="success-banner">
                Found {plural(report.total_importable, 'importable file')}, skipped{' '}
                {plural(report.total_skipped, 'unsafe runtime file')}.
              </div>
              {roots.map((root) => (
                <RootBox
                  key={root.root}
                  root={root}
                  chosen={root.root === chosen}
                  several={roots.length > 1}
                  onChoose={() => setChosen(root.root)}
                />
              ))}
              <div className="info-banner">
                Custom folders (e.g., research/) not listed above must be copied manually.
              </div>
              <label className="backup-select">
                If existing files are found in Velmoran workspace:
                <select className="select" value={mode} onChange={(e) => setMode(e.target.value)}>
                  {MODES.map(([value, label]) => (
                    <option key={value} value={value}>
                      {label}
                    </option>
                  ))}
                </select>
              </label>
              <div className="backup-buttons">
                <button type="button" className="btn btn-primary btn-lg" onClick={importChosen}>
                  Import {chosenRoot?.importable_count ?? 0} Files
                </button>
                <button type="button" className="btn btn-secondary" onClick={reset}>
                  Cancel
                </button>
              </div>
            </>
          ) : (
            <>
              <div className="info-banner">
                No legacy Dravimor installations found. If you have files to import, use Immortality Backup above to
                restore from a backup file instead.
              </div>
              <div>
                <button type="button" className="btn btn-secondary" onClick={reset}>
                  Done
                </button>
              </div>
            </>
          )}
        </div>
      )}
      {phase === 'imported' && result && (
        <div
          className="card backup-card legacy-outcome"
          style={{ borderTop: `3px solid ${result.success ? 'var(--success)' : 'var(--danger)'}` }}
        >
          <h3 className="backup-title">
            {result.success ? 'Legacy Recovery Complete' : 'Import Completed with Errors'}
          </h3>
          {result.success ? (
            <div className="success-banner">
              Successfully imported {plural(result.imported?.length ?? 0, 'file')} into Velmoran.
              {(result.skipped?.length ?? 0) > 0 && ` Skipped ${plural(result.skipped.length, 'existing file')}.`}{' '}
              Restart Velmoran to use your restored identity.
            </div>
          ) : (
            <div className="error-banner">Some files could not be imported. See details below.</div>
          )}
          <DetailRow label="Imported">
            {(result.imported?.length ?? 0) > 0 ? result.imported.join(', ') : 'None'}
          </DetailRow>
          {(result.skipped?.length ?? 0) > 0 && (
            <DetailRow label="Skipped" style={{ color: 'var(--text-muted)' }}>
              {result.skipped.join(', ')}
            </DetailRow>
          )}
          {(result.errors?.length ?? 0) > 0 && (
            <DetailRow label="Errors" style={{ color: '#ef9a9a' }}>
              {result.errors.join('; ')}
            </DetailRow>
          )}
          <DetailRow label="Workspace" style={{ fontFamily: 'monospace', overflowWrap: 'anywhere' }}>
            {result.workspace_root}
          </DetailRow>
          <div>
            <button type="button" className="btn btn-primary" onClick={reset}>
              Done
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
