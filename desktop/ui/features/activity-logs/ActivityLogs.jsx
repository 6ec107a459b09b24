import { useState } from 'react';
import { useLoad } from '../../hooks/useLoad.js';
import { queryAudit } from '../../native/api.js';
import { downloadBlob, offerDownload, saveDialog } from '../../native/bridge.js';
import { auditCsv, chainText, decisionView } from '../../shared/rules.js';
import { listOwnChecks, writeFile } from '../../native/commands.js';
import { auditTarget, ownCheckKind, ownCheckNote, ownCheckRecord } from './activityLogsModel.js';
import './activityLogs.css';

const PAGE_SIZE = 50;
const FILTER_ACTIONS = [
  ['', 'All actions'],
  ['fs_read', 'Read'],
  ['fs_write', 'Write'],
  ['exec', 'Execute'],
  ['net_connect', 'Network'],
  ['agent_spawn', 'Agent Spawn'],
];
const LIST_ACTIONS = Object.fromEntries(FILTER_ACTIONS.filter(([v]) => v));
const listAction = (type) => LIST_ACTIONS[type] ?? String(type ?? '').replace(/_/g, ' ');
const localTime = (ts) => new Date(ts).toLocaleTimeString();

function download(name, content) {
  const type = name.endsWith('.json') ? 'application/json' : 'text/csv';
  downloadBlob(name, new Blob([content], { type }));
}

// The service's audit log, newest first, a page at a time, with its hash-chain check.
export function ActivityLogs() {
  const [entries, setEntries] = useState([]);
  const [chain, setChain] = useState({ ok: true, brokenAt: null });
  const [refreshing, setRefreshing] = useState(false);
  const [success, setSuccess] = useState(null);
  const [selected, setSelected] = useState(null);
  const [filter, setFilter] = useState({ action: '', subject: '' });
  const [page, setPage] = useState(0);
  // The audit entries of the checks the app recorded making; null when the record cannot be read.
  const [ownChecks, setOwnChecks] = useState(null);
  // A later filter or page supersedes an earlier one still on its way. The record is read with
  // each page, so a check made since the last one is known.
  const { loading, error, alive, load } = useLoad(
    () =>
      Promise.all([
        queryAudit({
          limit: PAGE_SIZE,
          offset: page * PAGE_SIZE,
          action_type: filter.action,
          subject: filter.subject,
        }),
        listOwnChecks().then(ownCheckRecord, () => null),
      ]),
    ([reply, own]) => {
      setOwnChecks(own);
      setEntries(reply?.entries ?? []);
      setChain({ ok: reply?.chain_integrity_ok !== false, brokenAt: reply?.chain_broken_at_seq ?? null });
    },
    { deps: [page, filter], initialLoading: false },
  );

  const refresh = async () => {
    setRefreshing(true);
    await load({ quiet: true });
    if (alive.current) setRefreshing(false);
  };

  const changeFilter = (field, value) => {
    setPage(0);
    setFilter((f) => ({ ...f, [field]: value }));
  };

  const exportAs = async (kind) => {
    if (entries.length === 0) return;
    const content = kind === 'json' ? JSON.stringify(entries, null, 2) : auditCsv(entries);
    const name = `velmoran-audit-${Date.now()}.${kind}`;
    let path;
    try {
      path = await saveDialog({
        defaultPath: name,
        filters: [{ name: kind.toUpperCase(), extensions: [kind] }],
      });
      if (path === null || path === undefined) return;
      await writeFile({ path, content });
    } catch {
      download(name, content);
      return;
    }
    const downloaded = await offerDownload(path).catch(() => null);
    if (!alive.current) return;
    setSuccess(downloaded ? `Downloaded ${downloaded} (see your browser's downloads)` : `Exported to ${path}`);
    setTimeout(() => alive.current && setSuccess(null), 3000);
  };

  const pick = (e) => setSelected((s) => (s?.id === e.id ? null : e));

  return (
    <div className="screen logs-screen">
      <div className="screen-header">
        <h1 className="screen-title">Activity Logs</h1>
        <div className="header-actions">
          <button type="button" className="btn btn-secondary btn-sm" onClick={() => exportAs('json')}>
            Export JSON
          </button>
          <button type="button" className="btn btn-secondary btn-sm" onClick={() => exportAs('csv')}>
            Export CSV
          </button>
          <button type="button" className="btn btn-secondary btn-sm" disabled={refreshing} onClick={refresh}>
            {refreshing ? 'Refreshing…' : 'Refresh'}
          </button>
        </div>
      </div>
      <div className={`chain-indicator ${chain.ok ? 'ok' : 'broken'}`}>
        {chainText({ ok: chain.ok, brokenAt: chain.brokenAt, count: entries.length, page, pageSize: PAGE_SIZE })}
      </div>
      {error && <div className="error-banner">{error}</div>}
      {success && <div className="success-banner">{success}</div>}
      <div className="filter-row">
        <select
          className="select"
          aria-label="Action"
          value={filter.action}
          onChange={(e) => changeFilter('action', e.target.value)}
        >
          {FILTER_ACTIONS.map(([v, l]) => (
            <option key={v} value={v}>
              {l}
            </option>
          ))}
        </select>
        <input
          className="search-input"
          style={{ flex: 1 }}
          placeholder="Filter by subject…"
          value={filter.subject}
          onChange={(e) => changeFilter('subject', e.target.value)}
        />
      </div>
      <div className="log-timeline">
        <div className="log-row log-head">
          <span>Seq</span>
          <span>Time</span>
          <span>Decision</span>
          <span>Action</span>
          <span>Subject</span>
          <span>Command or path · Rationale</span>
        </div>
        {loading && !refreshing && <div className="log-message">Loading…</div>}
        {entries.map((e) => {
          const d = decisionView(e.decision, true);
          // The app's own check is denied on purpose: no action of the agent's, nothing to fear.
          const kind = ownCheckKind(e, ownChecks);
          const own = kind === 'own';
          const note = ownCheckNote(kind, ownChecks);
          const target = auditTarget(e);
          return (
            <div
              key={e.id}
              data-seq={e.seq}
              className={`log-row${own ? ' own-check' : ''}${selected?.id === e.id ? ' selected' : ''}`}
              onClick={() => pick(e)}
            >
              <span className="mono" style={{ color: 'var(--text-dim)' }}>
                #{e.seq}
              </span>
              <span className="mono" style={{ color: 'var(--text-muted)' }}>
                {localTime(e.ts)}
              </span>
              <span className="log-decision" style={{ color: own ? 'var(--text-muted)' : d.color }}>
                {d.label}
              </span>
              <span style={{ color: own ? 'var(--text-muted)' : '#d4a574' }}>
                {own ? 'Safety check' : listAction(e.action_type)}
              </span>
              <span className="mono" style={{ color: 'var(--text-muted)' }}>
                {own ? 'Quenmarle' : e.subject ?? '—'}
              </span>
              <span className="log-what">
                {target && (
                  <span className="log-target mono" title={target}>
                    {target}
                  </span>
                )}
                <span className="log-rationale small" title={note ? `${note.text} ${e.rationale ?? ''}` : undefined}>
                  {own && `${note.short} `}
                  {kind === 'unproven' && <strong className="log-unproven">{`${note.short} `}</strong>}
                  {e.rationale}
                </span>
              </span>
            </div>
          );
        })}
        {entries.length === 0 && !loading && <div className="log-message">No log entries found.</div>}
      </div>
      {selected && (
        <EntryDetail
          entry={selected}
          note={ownCheckNote(ownCheckKind(selected, ownChecks), ownChecks)}
          onClose={() => setSelected(null)}
        />
      )}
      <div className="pagination">
        <button
          type="button"
          className="btn btn-secondary btn-sm"
          disabled={page === 0}
          onClick={() => setPage((p) => p - 1)}
        >
          ← Prev
        </button>
        <span>Page {page + 1}</span>
        <button
          type="button"
          className="btn btn-secondary btn-sm"
          disabled={entries.length < PAGE_SIZE}
          onClick={() => setPage((p) => p + 1)}
        >
          Next →
        </button>
      </div>
    </div>
  );
}

function EntryDetail({ entry, note, onClose }) {
  const d = decisionView(entry.decision, false);
  const rows = [
    ['Timestamp:', new Date(entry.ts).toLocaleString()],
    ['Correlation ID:', entry.correlation_id ?? '—', true],
    ['Subject:', entry.subject ?? '—', true],
    ['Action:', entry.action_type],
  ];
  return (
    <div className="detail-drawer" style={{ borderColor: 'var(--accent)', boxShadow: 'var(--shadow-glow)' }}>
      <div className="drawer-header">
        <h3>Entry #{entry.seq} Detail</h3>
        <button type="button" className="close-btn" aria-label="Close" onClick={onClose}>
          ✕
        </button>
      </div>
      <div className="drawer-body">
        {rows.map(([k, v, mono]) => (
          <div className="detail-row" key={k}>
            <span className="detail-key">{k}</span>
            <span className={`detail-val${mono ? ' mono' : ''}`}>{v}</span>
          </div>
        ))}
        <div className="detail-row">
          <span className="detail-key">Decision:</span>
          <span className="detail-val" style={{ color: d.color, fontWeight: 700 }}>
            {d.label}
          </span>
        </div>
        <div className="detail-row">
          <span className="detail-key">Rule ID:</span>
          <span className="detail-val mono">{entry.rule_id ?? '—'}</span>
        </div>
        <div className="detail-row">
          <span className="detail-key">Rationale:</span>
          <span className="detail-val">
            {note && <strong className={`detail-check-note${note.warn ? ' log-unproven' : ''}`}>{`${note.text} `}</strong>}
            {entry.rationale}
          </span>
        </div>
        <div className="detail-row">
          <span className="detail-key">Entry Hash:</span>
          <span className="detail-val hash-text">{entry.entry_hash}</span>
        </div>
        <div className="detail-section">
          <h4>Request (redacted):</h4>
          <pre className="code-block request-json">{JSON.stringify(entry.request_json, null, 2)}</pre>
        </div>
      </div>
    </div>
  );
}
