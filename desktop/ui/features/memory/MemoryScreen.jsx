import { useEffect, useRef, useState } from 'react';
import { useAlive } from '../../hooks/useAlive.js';
import { useLoad } from '../../hooks/useLoad.js';
import { memoryDelete, memoryImportInbox, memoryList, memoryPin, memorySave } from '../../native/commands.js';
import { errorText } from '../../native/errors.js';
import {
  CATEGORIES,
  FILTERS,
  SOURCES,
  canSave,
  categoryLabel,
  countText,
  draftOf,
  emptyDraft,
  formatDate,
  importNotice,
  importProblemText,
  listArgs,
  saveArgs,
  sourceLabel,
} from './memoryModel.js';
import './memory.css';

// What the agent remembers: list, filter, search, add, edit, pin, delete and import.
export function MemoryScreen() {
  const [items, setItems] = useState([]);
  const [category, setCategory] = useState('');
  const [search, setSearch] = useState('');
  // The filter of the newest load: a new object on every submit, so each one loads again.
  const [query, setQuery] = useState({ category: '', search: '' });
  const [expanded, setExpanded] = useState(null);
  const [draft, setDraft] = useState(null);
  const [saving, setSaving] = useState(false);
  const [notice, setNotice] = useState('');
  const alive = useAlive();
  const noticeTimer = useRef(null);

  const { loading, error, setError, load } = useLoad(
    async () => {
      try {
        return await memoryList(listArgs(query.category, query.search));
      } catch (err) {
        throw `Failed to load: ${errorText(err)}`;
      }
    },
    (list) => setItems(list ?? []),
    { deps: [query] },
  );

  useEffect(() => () => clearTimeout(noticeTimer.current), []);

  const changeCategory = (value) => {
    setCategory(value);
    setQuery({ category: value, search });
  };

  const importInbox = async () => {
    setError('');
    setNotice('');
    try {
      const { imported, problem } = await memoryImportInbox();
      if (!alive.current) return;
      if (problem) {
        setError(importProblemText(problem));
        return;
      }
      setNotice(importNotice(imported));
      if (imported > 0) await load();
      clearTimeout(noticeTimer.current);
      noticeTimer.current = setTimeout(() => alive.current && setNotice(''), 5000);
    } catch (err) {
      if (alive.current) setError(`Import failed: ${errorText(err)}`);
    }
  };

  const save = async () => {
    if (!draft || !canSave(draft)) return;
    setSaving(true);
    setError('');
    try {
      await memorySave(saveArgs(draft));
      if (!alive.current) return;
      setDraft(null);
      await load();
    } catch (err) {
      if (alive.current) setError(`Save failed: ${errorText(err)}`);
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  // The item is bound when the button is pressed; the dialog decides for that item only.
  const remove = async (item) => {
    if (!window.confirm(`Delete "${item.title}"?\n\nThis cannot be undone.`)) return;
    try {
      await memoryDelete({ id: item.id });
      await load();
    } catch (err) {
      if (alive.current) setError(`Delete failed: ${errorText(err)}`);
    }
  };

  const pin = async (item) => {
    try {
      await memoryPin({ id: item.id, pinned: !item.pinned });
      await load();
    } catch (err) {
      if (alive.current) setError(`Pin failed: ${errorText(err)}`);
    }
  };

  const filtered = search !== '' || category !== '';
  const field = (key) => (e) => setDraft((d) => ({ ...d, [key]: e.target.value }));

  return (
    <div className="screen memory-screen">
      <div className="screen-header">
        <h1 className="screen-title">Memory</h1>
        <div className="header-actions">
          <button className="btn btn-secondary btn-sm" title="Import memories saved by your assistant" onClick={importInbox}>
            Import from assistant
          </button>
          <button className="btn btn-primary btn-sm" onClick={() => setDraft(emptyDraft())}>
            + Add
          </button>
        </div>
      </div>
      <p className="screen-desc">
        Add and edit memories here — this is the main place to manage what your AI remembers. Your assistant reads
        these automatically. If your assistant saved something for you, click "Import from assistant" to bring it in.
      </p>
      {error && <div className="error-banner">{error}</div>}
      {notice && <div className="info-banner">{notice}</div>}

      <div className="memory-filters">
        <select className="select" aria-label="Category" value={category} onChange={(e) => changeCategory(e.target.value)}>
          {FILTERS.map((f) => (
            <option key={f.value} value={f.value}>
              {f.label}
            </option>
          ))}
        </select>
        <form
          className="memory-search"
          onSubmit={(e) => {
            e.preventDefault();
            setQuery({ category, search });
          }}
        >
          <input
            className="input"
            aria-label="Search memories"
            placeholder="Search memories..."
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          <button className="btn btn-secondary btn-sm" type="submit">
            Search
          </button>
        </form>
        <span className="memory-count">{countText(items.length)}</span>
      </div>

      {draft && (
        <div className="card memory-editor">
          <h3>{draft.id ? 'Edit Memory' : 'Add Memory'}</h3>
          <div className="memory-row">
            <label className="memory-field">
              <span>Category</span>
              <select className="select" value={draft.category} onChange={field('category')}>
                {CATEGORIES.map((c) => (
                  <option key={c.value} value={c.value}>
                    {c.label}
                  </option>
                ))}
              </select>
            </label>
            <label className="memory-field memory-field-wide">
              <span>Title</span>
              <input className="input" placeholder="Short name for this memory" value={draft.title} onChange={field('title')} />
            </label>
          </div>
          <label className="memory-field">
            <span>Content</span>
            <textarea
              className="input memory-content-input"
              rows={4}
              placeholder="The full memory — this is the source your AI relies on"
              value={draft.content}
              onChange={field('content')}
            />
          </label>
          <div className="memory-row">
            <label className="memory-field">
              <span>Source</span>
              <select className="select" value={draft.source} onChange={field('source')}>
                {SOURCES.map((s) => (
                  <option key={s.value} value={s.value}>
                    {s.label}
                  </option>
                ))}
              </select>
            </label>
            <label className="memory-field">
              <span>Source reference (optional)</span>
              <input className="input" placeholder="URL, file, or note" value={draft.sourceRef} onChange={field('sourceRef')} />
            </label>
            <label className="memory-field">
              <span>Tags (comma separated)</span>
              <input className="input" placeholder="e.g. work, important" value={draft.tags} onChange={field('tags')} />
            </label>
          </div>
          <div className="memory-editor-actions">
            <button className="btn btn-secondary btn-sm" onClick={() => setDraft(null)}>
              Cancel
            </button>
            <button className="btn btn-primary btn-sm" disabled={saving || !canSave(draft)} onClick={save}>
              {saving ? 'Saving...' : draft.id ? 'Update' : 'Save'}
            </button>
          </div>
        </div>
      )}

      {loading ? (
        <div className="memory-loading">Loading...</div>
      ) : items.length === 0 ? (
        <div className="card memory-empty">
          {filtered ? 'No memories match your filter.' : 'No memories yet. Click + Add to create one.'}
        </div>
      ) : (
        <div className="memory-list">
          {items.map((item) => {
            const open = expanded === item.id;
            return (
              <div className="card memory-card" key={item.id} data-testid="memory-card">
                <div
                  className="memory-card-header"
                  role="button"
                  tabIndex={0}
                  aria-expanded={open}
                  onClick={() => setExpanded(open ? null : item.id)}
                  onKeyDown={(e) => (e.key === 'Enter' || e.key === ' ') && setExpanded(open ? null : item.id)}
                >
                  {item.pinned && <span title="Pinned">📌</span>}
                  <span className="badge memory-badge">{categoryLabel(item.category)}</span>
                  <span className="memory-title">{item.title}</span>
                  <span className="memory-date">{formatDate(item.updated_at)}</span>
                  <span className="memory-chevron">{open ? '▲' : '▼'}</span>
                </div>
                {open && (
                  <div className="memory-card-body">
                    <div className="memory-content">{item.content}</div>
                    <div className="memory-facts">
                      <span>
                        <strong>Source:</strong> {sourceLabel(item.source)}
                      </span>
                      {item.source_ref && (
                        <span>
                          <strong>Reference:</strong> {item.source_ref}
                        </span>
                      )}
                      <span>
                        <strong>Created:</strong> {formatDate(item.created_at)}
                      </span>
                      {item.created_at !== item.updated_at && (
                        <span>
                          <strong>Last updated:</strong> {formatDate(item.updated_at)}
                        </span>
                      )}
                    </div>
                    {item.previous_value && (
                      <div className="memory-previous">
                        <strong>Previous value</strong>
                        {item.changed_at && ` (changed ${formatDate(item.changed_at)})`}
                        <div className="memory-previous-text">{item.previous_value}</div>
                      </div>
                    )}
                    {item.tags?.length > 0 && (
                      <div className="memory-tags">
                        {item.tags.map((t) => (
                          <span className="badge" key={t}>
                            {t}
                          </span>
                        ))}
                      </div>
                    )}
                    <div className="memory-actions">
                      <button className="btn btn-secondary btn-sm" onClick={() => setDraft(draftOf(item))}>
                        Edit
                      </button>
                      <button className="btn btn-secondary btn-sm" onClick={() => pin(item)}>
                        {item.pinned ? 'Unpin' : 'Pin'}
                      </button>
                      <button className="btn btn-secondary btn-sm memory-delete" onClick={() => remove(item)}>
                        Delete
                      </button>
                    </div>
                  </div>
                )}
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}
