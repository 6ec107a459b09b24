import { formatSize, formatWhen, leftOutTitle, plural, restoreErrorNotice } from './backupModel.js';

function Row({ label, children, mono }) {
  return (
    <div className="detail-row">
      <span className="detail-key">{label}</span>
      <span className={mono ? 'mono backup-wrap' : undefined}>{children}</span>
    </div>
  );
}

const badgeClass = (ok) => `effect-badge ${ok ? 'effect-allow' : 'effect-deny'}`;

// A card that turned out badly wears red instead of the flow's colour.
const cardTop = (ok, accent) => ({ borderTopColor: ok ? accent : 'var(--red, #e74c3c)' });

// The end of an export or a restore: what happened, and Done to go back.
function ResultCard({ style, title, onDone, children, action }) {
  return (
    <div className="card backup-card" style={style}>
      <h3>{title}</h3>
      {children}
      <div className="backup-buttons">
        {action}
        <button className={action ? 'btn btn-muted' : 'btn btn-primary'} onClick={onDone}>
          Done
        </button>
      </div>
    </div>
  );
}

const LEFT_OUT_SHOWN = 20;

// What an export did not pack, each with the reason.
function LeftOut({ items, total }) {
  return (
    <div className="warning-banner backup-left-out" data-testid="backup-left-out">
      <strong>{leftOutTitle(total)}</strong>
      <ul>
        {items.slice(0, LEFT_OUT_SHOWN).map((l) => (
          <li key={l.path}>
            <span className="mono">
              {l.path}
              {l.kind === 'file' ? '' : '/'}
            </span>{' '}
            — {l.reason}
          </li>
        ))}
        {total > LEFT_OUT_SHOWN && <li>…and {total - LEFT_OUT_SHOWN} more</li>}
      </ul>
    </div>
  );
}

function ScopeBox({ scope, extras, toggleExtra }) {
  return (
    <div className="backup-scope">
      <strong>Backup Scope</strong>
      <div className="backup-muted">Always included (core):</div>
      <div className="backup-badges">
        {scope.core_files.map((n) => (
          <span className="effect-badge effect-allow" key={n}>
            {n}
          </span>
        ))}
        {scope.optional_core.map((n) => (
          <span className="effect-badge effect-allow backup-faint" key={n}>
            {n} (if present)
          </span>
        ))}
        <span className="effect-badge effect-allow">memory/**</span>
      </div>
      {scope.optional_folders.length > 0 && (
        <>
          <div className="backup-muted">Optional extras:</div>
          {scope.optional_folders.map((f) => (
            <label className="backup-extra" key={f.name}>
              <input type="checkbox" checked={extras.includes(f.name)} onChange={() => toggleExtra(f.name)} />
              <span className="mono">{f.name}/</span>
              <span className="backup-muted">({plural(f.file_count, 'file')})</span>
            </label>
          ))}
        </>
      )}
      {scope.optional_folders_cut && (
        <div className="backup-muted">
          The workspace holds too many names to look at them all, so some folders may be missing from this list.
        </div>
      )}
      <div className="backup-muted">
        Never included from extra folders, at any depth: {scope.excluded_dirs.join(', ')}. Git folders are never
        included, in memory/ either.
      </div>
    </div>
  );
}

function Preview({ flow }) {
  const { state, conflictMode, setConflictMode, restore, reset } = flow;
  const v = state.validation;
  const valid = v.valid === true;
  const unsafe = v.path_safety === false;
  return (
    <div className="card backup-card" style={cardTop(valid, flow.texts.accent)}>
      <h3>Backup Preview</h3>
      {!valid && (
        <div className="error-banner">
          {unsafe
            ? 'This backup contains unsafe file paths (path traversal detected). Import is blocked for your safety.'
            : 'This backup failed integrity checks. Some files may be corrupted or tampered with. Restoring is not recommended.'}
        </div>
      )}
      <Row label="Status">
        <span className={badgeClass(valid)}>{valid ? 'VERIFIED' : unsafe ? 'UNSAFE PATHS' : 'INTEGRITY FAILED'}</span>
      </Row>
      <Row label="Created By">Velmoran v{v.app_version}</Row>
      <Row label="Created On">{formatWhen(v.export_timestamp)}</Row>
      <Row label="Current Version">v{v.current_app_version}</Row>
      <Row label="Files">{v.file_count} file(s)</Row>
      {v.workspace_root && (
        <Row label="Restore To" mono>
          {v.workspace_root}
        </Row>
      )}
      <table className="data-table backup-table">
        <thead>
          <tr>
            <th>File</th>
            <th>Size</th>
            <th>Scope</th>
            <th>Integrity</th>
          </tr>
        </thead>
        <tbody>
          {v.files.map((f, i) => (
            <tr key={`${f.name}-${i}`}>
              <td>
                <span className="mono backup-wrap">{f.name}</span>
              </td>
              <td>{f.size === undefined ? '—' : formatSize(f.size)}</td>
              <td>
                <span className={`effect-badge ${(f.scope ?? 'core') === 'core' ? 'effect-allow' : 'effect-prompt'}`}>
                  {f.scope ?? 'core'}
                </span>
              </td>
              <td>
                <span className={badgeClass(f.integrity === 'ok')}>{f.integrity}</span>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {v.destination_map?.length > 0 && (
        <details className="backup-destinations">
          <summary>Destination mapping ({v.destination_map.length} files)</summary>
          <table className="data-table backup-table small">
            <thead>
              <tr>
                <th>Archive Entry</th>
                <th>Restores To</th>
              </tr>
            </thead>
            <tbody>
              {v.destination_map.map((d) => (
                <tr key={d.archive_name}>
                  <td>
                    <span className="mono backup-wrap">{d.archive_name}</span>
                  </td>
                  <td>
                    <span className="mono backup-wrap">{d.destination}</span>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </details>
      )}
      {valid && (
        <label className="backup-conflict">
          If existing files are found:{' '}
          <select className="select" value={conflictMode} onChange={(e) => setConflictMode(e.target.value)}>
            <option value="keep_backup">Keep a backup of current files (recommended)</option>
            <option value="replace">Replace without keeping backups</option>
          </select>
        </label>
      )}
      <div className="backup-buttons">
        {valid && (
          <button className="btn btn-primary btn-lg" onClick={() => restore(state)}>
            Restore
          </button>
        )}
        <button className="btn btn-secondary" onClick={reset}>
          Cancel
        </button>
      </div>
    </div>
  );
}

function Busy({ title, text }) {
  return (
    <div className="card backup-card backup-busy">
      <h3>{title}</h3>
      <div className="spinner" />
      <p>{text}</p>
    </div>
  );
}

// Draws one package flow by its phase; all wording comes from the flow's texts.
export function BackupFlowView({ flow, scope, extras, toggleExtra, onExport, notice }) {
  const { state, texts, reset, choosePackage } = flow;
  const accent = { borderTopColor: texts.accent };
  let view = null;
  switch (state.phase) {
    case 'idle':
      view = (
        <div className="card backup-card" style={accent}>
          <h2 className="backup-title">{texts.title}</h2>
          <p>{texts.description}</p>
          <div className="backup-muted backup-what">
            <strong>What it saves:</strong> {texts.saves}
            <br />
            <strong>When to use:</strong> {texts.whenToUse}
          </div>
          {notice}
          {scope && <ScopeBox scope={scope} extras={extras} toggleExtra={toggleExtra} />}
          <div className="backup-buttons">
            <button className="btn btn-primary btn-lg" onClick={onExport}>
              {texts.exportButton}
            </button>
            <button className="btn btn-info btn-lg" onClick={choosePackage}>
              {texts.importButton}
            </button>
          </div>
        </div>
      );
      break;
    case 'exporting':
      view = <Busy title="Creating Backup..." text={texts.exporting} />;
      break;
    case 'exported': {
      const r = state.exportResult;
      if (!r) break;
      const extraFolders = r.manifest?.scope?.extra_folders ?? [];
      const extraFiles = r.manifest?.scope?.extra_files ?? [];
      const leftOut = r.left_out ?? [];
      const action = state.awaitingDownload ? (
        <button className="btn btn-primary" onClick={() => flow.download(r)}>
          Download the backup
        </button>
      ) : null;
      view = (
        <ResultCard style={accent} title="Backup Created Successfully" onDone={reset} action={action}>
          <div className="success-banner">{texts.exportDone}</div>
          {leftOut.length > 0 && <LeftOut items={leftOut} total={Math.max(r.left_out_total ?? 0, leftOut.length)} />}
          <Row label="File" mono>
            {r.downloaded ? `${r.downloaded} — downloaded by your browser` : r.path}
          </Row>
          <Row label="Size">{formatSize(r.size)}</Row>
          <Row label="Checksum" mono>
            <span className="backup-checksum">{r.blake3}</span>
          </Row>
          <Row label="Version">v{r.manifest?.app_version}</Row>
          <Row label={`Files (${r.manifest?.files?.length ?? 0})`}>
            {(r.manifest?.files ?? []).map((f) => f.name).join(', ')}
          </Row>
          {extraFolders.length > 0 && (
            <Row label="Extras">
              {extraFolders.join(', ')} ({plural(extraFiles.length, 'file')})
            </Row>
          )}
        </ResultCard>
      );
      break;
    }
    case 'selecting':
      view = <Busy title="Validating Backup..." text="Checking package integrity..." />;
      break;
    case 'previewing':
      if (state.validation) view = <Preview flow={flow} />;
      break;
    case 'importing':
      view = <Busy title="Restoring..." text={texts.importing} />;
      break;
    case 'imported': {
      const r = state.importResult;
      if (!r) break;
      view = (
        <ResultCard
          style={cardTop(r.success, texts.accent)}
          title={r.success ? 'Restore Complete' : 'Restore Completed with Errors'}
          onDone={reset}
        >
          {r.success ? (
            <div className="success-banner">{texts.importDone}</div>
          ) : (
            <div className="error-banner">{restoreErrorNotice(r.errors)}</div>
          )}
          <Row label="Restored">{r.restored.length ? r.restored.join(', ') : 'None'}</Row>
          {(r.set_aside ?? []).length > 0 && (
            <Row label="Kept aside">
              {r.set_aside.map((s) => `${s.name} (as ${s.kept_as})`).join('; ')}
            </Row>
          )}
          {(r.not_kept ?? []).length > 0 && (
            <Row label="Not in the safety copy">
              <span className="backup-errors">{r.not_kept.join('; ')} (could not be read)</span>
            </Row>
          )}
          {r.gateway_restarted && <Row label="Gateway">Restarted to use the access token from the backup</Row>}
          {r.errors.length > 0 && (
            <Row label="Errors">
              <span className="backup-errors">{r.errors.join('; ')}</span>
            </Row>
          )}
          <Row label="Safety Backup" mono>
            {r.backup_dir}
          </Row>
          {r.workspace_root && (
            <Row label="Workspace" mono>
              {r.workspace_root}
            </Row>
          )}
          <div className="info-banner">
            A copy of your previous files was saved to the backup directory above. You can use it to undo this restore if
            needed.
          </div>
        </ResultCard>
      );
      break;
    }
    default:
      break;
  }
  return (
    <div className="backup-flow" data-flow={flow.kind}>
      {state.error && (
        <div className="error-banner backup-error">
          <span>{state.error}</span>
          <button className="btn btn-xs btn-muted" onClick={reset}>
            Dismiss
          </button>
        </div>
      )}
      {view}
    </div>
  );
}
