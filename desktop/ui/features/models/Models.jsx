import { useEffect, useMemo, useRef, useState } from 'react';
import { useLoad } from '../../hooks/useLoad.js';
import { useNativeEvent } from '../../hooks/useNativeEvent.js';
import {
  checkProviderKey,
  cliOauthLogin,
  disconnectProvider,
  fetchProviderModels,
  frontendLog,
  readModelPriority,
  restartApp,
  saveModelPriority,
  saveOpenaiApiKey,
  saveVaultEntry,
} from '../../native/commands.js';
import { openUrl } from '../../native/bridge.js';
import { errorText } from '../../native/errors.js';
import {
  SOURCE_NOTES,
  cardOrder,
  connectedOrder,
  connectionBadge,
  connectionsFrom,
  defaultSelections,
  hasSavedKey,
  parsePriority,
  priorityValue,
  slotsFromPriority,
  withNewFallback,
  withPrimary,
  withoutProvider,
} from './modelsModel.js';
import { credentialSources, savedKeyVerdict } from './providerEvidence.js';
import { PROVIDERS, mergeRegistry } from './providerRegistry.js';
import './models.css';

const LOG = '[models]';
const KEY_PLACEHOLDERS = { ANTHROPIC_API_KEY: 'sk-ant-...', GOOGLE_API_KEY: 'AIza...', OPENAI_API_KEY: 'sk-...' };
const SLOT_LABELS = [
  ['primary', 'Primary'],
  ['fallback1', 'Fallback 1'],
  ['fallback2', 'Fallback 2'],
];
const KEY_STORAGE_NOTE =
  "The key is checked with the provider before it is saved. It is kept encrypted in the Quenmarle vault on this computer; the agent receives it in its environment when it starts, and as its auth profile for the provider (a file readable only by your user account) unless you are signed in there with OAuth. It is not written into the agent's configuration file and is never shown here again.";

// The last non-empty answer of fetch_provider_models, for the life of the page.
let fetchedModels = null;

// The providers whose key the vault holds.
function withSavedKey(sources) {
  return PROVIDERS.filter((p) => hasSavedKey(sources.vault, p)).map((p) => p.id);
}

function KeyDialog({ title, label, envVar, placeholder, banner, note, problem, saving, onSave, onClose }) {
  const [text, setText] = useState('');
  const save = () => {
    if (text.trim()) onSave(text.trim());
  };
  return (
    <div className="modal-overlay">
      <div className="modal modal-form" role="dialog" aria-label={title}>
        <div className="modal-header">
          <h2>{title}</h2>
          <button type="button" className="close-btn" aria-label="Close" onClick={onClose}>
            x
          </button>
        </div>
        <div className="modal-body">
          <div className="info-banner">{banner}</div>
          <label className="models-key-label" htmlFor="provider-key-input">
            {label} <code>{envVar}</code>
          </label>
          <input
            id="provider-key-input"
            type="password"
            className="input"
            autoFocus
            autoComplete="off"
            placeholder={placeholder}
            value={text}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') save();
            }}
          />
          {note}
          {problem && (
            <div className="error-banner models-key-problem" role="alert">
              {problem}
            </div>
          )}
          <div className="form-actions">
            <button type="button" className="btn btn-primary" disabled={saving || !text.trim()} onClick={save}>
              {saving ? 'Checking the key…' : 'Save Key'}
            </button>
            <button type="button" className="btn btn-secondary" onClick={onClose}>
              Cancel
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}

// Where the agent's models come from: provider sign-ins and keys, and the order in which the
// agent tries their models.
export function Models() {
  const [fetched, setFetched] = useState(fetchedModels);
  const registry = useMemo(() => mergeRegistry(fetched ?? {}), [fetched]);
  const [sources, setSources] = useState({ vault: [], profiles: [] });
  // provider id -> {verdict, detail} of the last check of its saved key.
  const [checks, setChecks] = useState({});
  const checkSeq = useRef({});
  const connections = useMemo(
    () =>
      connectionsFrom(
        sources.vault,
        sources.profiles,
        PROVIDERS,
        Object.fromEntries(Object.entries(checks).map(([id, c]) => [id, c.verdict])),
      ),
    [sources, checks],
  );
  const [busy, setBusy] = useState({});
  const [slots, setSlots] = useState({ primary: '', fallback1: '', fallback2: '' });
  const [selected, setSelected] = useState(() => defaultSelections());
  const [saving, setSaving] = useState(false);
  const [keyProvider, setKeyProvider] = useState(null);
  const [keySaving, setKeySaving] = useState(false);
  // Why the key typed into the open dialog was not saved.
  const [keyProblem, setKeyProblem] = useState('');
  const [openAiOpen, setOpenAiOpen] = useState(false);
  const [openAiSaved, setOpenAiSaved] = useState(false);
  const [info, setInfo] = useState('');
  const restartGuard = useRef(false);
  const slotsRef = useRef(slots);
  slotsRef.current = slots;
  const selectedRef = useRef(selected);
  selectedRef.current = selected;

  const { loading, error, setError, alive } = useLoad(
    async () => {
      const [priorityText, found] = await Promise.all([readModelPriority().catch(() => null), credentialSources()]);
      return { priorityText, found };
    },
    ({ priorityText, found }) => {
      setSources(found);
      for (const id of withSavedKey(found)) checkSavedKey(id);
      if (priorityText === null) return;
      try {
        const { slots: s, selected: sel } = slotsFromPriority(parsePriority(priorityText));
        setSlots(s);
        setSelected((old) => ({ ...old, ...sel }));
      } catch (err) {
        console.warn(LOG, 'priority unreadable:', errorText(err));
      }
    },
  );

  useEffect(() => {
    fetchProviderModels()
      .then((answer) => {
        if (answer && typeof answer === 'object' && Object.keys(answer).length > 0) {
          fetchedModels = answer;
          if (alive.current) setFetched(answer);
        }
      })
      .catch((err) => console.warn(LOG, 'provider models:', errorText(err)));
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const refreshConnections = async () => {
    const found = await credentialSources();
    if (alive.current) setSources(found);
  };

  // Only the newest check of a provider's key counts: a late answer never overwrites a
  // verdict given after it.
  const recordCheck = (id, check) => {
    const seq = (checkSeq.current[id] ?? 0) + 1;
    checkSeq.current[id] = seq;
    setChecks((c) => {
      const next = { ...c };
      if (check) next[id] = check;
      else delete next[id];
      return next;
    });
    return seq;
  };

  // Asks the provider about the key the vault holds for it.
  function checkSavedKey(id) {
    const seq = recordCheck(id, null);
    savedKeyVerdict(id).then((check) => {
      if (!alive.current || checkSeq.current[id] !== seq) return;
      setChecks((c) => ({ ...c, [id]: check }));
    });
  }

  // The provider's answer to a key typed in: null when it took it, else why it was not saved.
  const refusal = async (p, key) => {
    let answer;
    try {
      answer = await checkProviderKey({ providerId: p.id, key });
    } catch (err) {
      return `The key could not be checked: ${errorText(err)}. It was not saved.`;
    }
    if (answer?.verdict === 'accepted') return null;
    if (answer?.verdict === 'refused') return `${p.name} refused this key (${answer.detail}). It was not saved.`;
    return `The key could not be checked: ${p.name} ${answer?.detail ?? 'gave no answer'}. It was not saved; try again when ${p.name} can be reached.`;
  };

  const nameOf = (id) => registry.find((p) => p.id === id)?.name ?? id;
  const value = (id, sel = selectedRef.current) => priorityValue(id, sel, registry);

  const restartPrompt = async (first, manual, paragraphs) => {
    if (restartGuard.current) return;
    restartGuard.current = true;
    const text = (paragraphs ?? [first, 'Quenmarle needs to restart for changes to take effect.', 'Click OK to restart now.']).join('\n\n');
    if (!window.confirm(text)) {
      // The user chose to restart later: a reminder, not a failure.
      restartGuard.current = false;
      setError(null);
      setInfo(manual);
      return;
    }
    setInfo('Restarting Quenmarle...');
    try {
      await restartApp();
    } catch {
      restartGuard.current = false;
      setInfo('');
      setError(manual);
    }
  };

  const decidePrimary = async (providerId, savingInfo) => {
    const current = slotsRef.current;
    let makePrimary = !current.primary;
    if (current.primary && current.primary !== providerId) {
      makePrimary = window.confirm(
        `${nameOf(providerId)} is now connected.\n\nWould you like to set it as your primary model?\n\n(Current primary: ${nameOf(current.primary)})`,
      );
    }
    if (makePrimary && current.primary !== providerId) {
      const next = withPrimary(current, providerId);
      setSlots(next);
      if (savingInfo) setInfo(savingInfo);
      try {
        await saveModelPriority({ primary: value(providerId), fallback1: value(next.fallback1), fallback2: value(next.fallback2) });
      } catch (err) {
        console.warn(LOG, 'saving the new primary failed:', errorText(err));
        setError(`Failed to save priority: ${errorText(err)}`);
      }
    } else if (current.primary !== providerId) {
      setSlots(withNewFallback(current, providerId));
    }
  };

  const signIn = async (p) => {
    const connected = connections[p.id]?.connected === true;
    if (connected && !window.confirm(`${p.name} is already connected. Do you want to re-authenticate?`)) return;
    setBusy((b) => ({ ...b, [p.id]: 'oauth' }));
    setError(null);
    setInfo('');
    frontendLog({ message: `oauth_launch_intent: provider=${p.id} reauth=${connected}` }).catch(() => {});
    setInfo(`Launching ${p.name} authentication — a browser window will open...`);
    try {
      const result = await cliOauthLogin({ provider: p.id });
      if (!alive.current) return;
      if (result?.success === true) {
        setInfo(`${p.name} authenticated successfully!`);
        await refreshConnections();
        await decidePrimary(p.id, `Saving ${p.name} as primary model...`);
        if (!restartGuard.current) {
          setInfo('');
          setBusy((b) => ({ ...b, [p.id]: undefined }));
          await restartPrompt(`${p.name} added successfully.`, 'Please restart Quenmarle manually for the new model to take effect.');
        }
      } else {
        setError(`OAuth failed for ${p.name}: unexpected result`);
        setInfo('');
      }
    } catch (err) {
      const text = errorText(err);
      setError(
        /timed out|timeout/i.test(text)
          ? `OAuth timed out for ${p.name}. Complete the sign-in in the browser window, then try again.`
          : `OAuth failed for ${p.name}: ${text}`,
      );
      setInfo('');
    } finally {
      if (alive.current) setBusy((b) => ({ ...b, [p.id]: undefined }));
    }
  };

  const saveKey = async (p, key) => {
    setKeySaving(true);
    setError(null);
    try {
      setKeyProblem('');
      const refused = await refusal(p, key);
      if (!alive.current) return;
      setKeyProblem(refused ?? '');
      if (refused) return;
      await saveVaultEntry({ envVar: p.envVar, value: key });
      if (!alive.current) return;
      recordCheck(p.id, { verdict: 'accepted', detail: '' });
      await refreshConnections();
      setKeyProvider(null);
      await decidePrimary(p.id);
      await restartPrompt(`${p.name} added successfully.`, 'Please restart Quenmarle manually for the new API key to take effect.');
    } catch (err) {
      setError(`Failed to save API key: ${errorText(err)}`);
    } finally {
      if (alive.current) setKeySaving(false);
    }
  };

  const saveOpenAiKey = async (key) => {
    setKeySaving(true);
    setError(null);
    try {
      const openAi = PROVIDERS.find((x) => x.id === 'openai-codex');
      setKeyProblem('');
      const refused = await refusal({ ...openAi, name: 'OpenAI' }, key);
      if (!alive.current) return;
      setKeyProblem(refused ?? '');
      if (refused) return;
      await saveOpenaiApiKey({ key });
      if (!alive.current) return;
      recordCheck('openai-codex', { verdict: 'accepted', detail: '' });
      setOpenAiSaved(true);
      setOpenAiOpen(false);
      await refreshConnections();
      await restartPrompt(null, 'Please restart Quenmarle manually for the OpenAI API key to take effect.', [
        'OpenAI API key saved.',
        'Audio transcription is now enabled. Your chat model priority is unchanged.',
        'Quenmarle needs to restart to apply the transcription config.',
        'Click OK to restart now.',
      ]);
    } catch (err) {
      setError(`Failed to save OpenAI API key: ${errorText(err)}`);
    } finally {
      if (alive.current) setKeySaving(false);
    }
  };

  const disconnect = async (p) => {
    // Bound to this card: the question and the command name the same provider.
    const { id, envVar, name } = p;
    if (!window.confirm(`Disconnect ${name}?\n\nThis will remove the stored credential and restart the gateway. You can reconnect later.`)) return;
    setBusy((b) => ({ ...b, [id]: 'disconnect' }));
    setError(null);
    try {
      await disconnectProvider({ providerId: id, envVar });
      if (!alive.current) return;
      recordCheck(id, null);
      await refreshConnections();
      setSlots((s) => withoutProvider(s, id));
      setInfo(`${name} disconnected.`);
    } catch (err) {
      setError(`Failed to disconnect ${name}: ${errorText(err)}`);
      await refreshConnections();
    } finally {
      if (alive.current) setBusy((b) => ({ ...b, [id]: undefined }));
    }
  };

  const savePriority = async () => {
    setSaving(true);
    setError(null);
    try {
      await saveModelPriority({ primary: value(slots.primary), fallback1: value(slots.fallback1), fallback2: value(slots.fallback2) });
      if (!alive.current) return;
      setSaving(false);
      await restartPrompt('Model priority saved.', 'Please restart Quenmarle manually for the new priority to take effect.');
    } catch (err) {
      setError(`Failed to save priority: ${errorText(err)}`);
      setSaving(false);
    }
  };

  const setAsPrimary = async (p) => {
    if (!connections[p.id]?.connected) {
      setError('Cannot set a disconnected provider as primary. Connect it first.');
      return;
    }
    setSaving(true);
    setError(null);
    const next = withPrimary(slots, p.id);
    try {
      await saveModelPriority({ primary: value(p.id), fallback1: value(next.fallback1), fallback2: value(next.fallback2) });
      if (!alive.current) return;
      setSlots(next);
      setSaving(false);
      await restartPrompt(`${p.name} set as primary.`, 'Please restart Quenmarle manually for the new primary to take effect.');
    } catch (err) {
      setError(`Failed to set primary: ${errorText(err)}`);
      setSaving(false);
    }
  };

  const applyModel = async (p) => {
    setSaving(true);
    setError(null);
    const next = slots.primary ? slots : withPrimary(slots, p.id);
    try {
      await saveModelPriority({ primary: value(next.primary), fallback1: value(next.fallback1), fallback2: value(next.fallback2) });
      if (!alive.current) return;
      setSlots(next);
      setSaving(false);
      const model = registry.find((x) => x.id === p.id)?.models.find((m) => m.fullId === selected[p.id]);
      await restartPrompt(`${model?.label ?? selected[p.id]} applied.`, 'Please restart Quenmarle manually for the model change to take effect.');
    } catch (err) {
      setError(`Failed to apply model: ${errorText(err)}`);
      setSaving(false);
    }
  };

  // The login's CLI runs where it cannot open a browser: the app hands its sign-in page here,
  // once per login, already checked (https, or http to this computer).
  useNativeEvent('oauth-open-url', (payload) => {
    const url = typeof payload?.url === 'string' ? payload.url : '';
    if (!url) return;
    openUrl(url).catch((err) => setError(`Could not open the sign-in page: ${errorText(err)}`));
  });

  useNativeEvent('oauth-complete', async (payload) => {
    await refreshConnections();
    if (restartGuard.current) return;
    if (payload?.success !== true || !payload?.provider) return;
    const named = String(payload.provider).toLowerCase();
    const found = registry.find((p) => p.id.toLowerCase().includes(named) || p.name.toLowerCase().includes(named));
    if (found) {
      let stored = '';
      try {
        stored = parsePriority(await readModelPriority()).primary;
      } catch {
        stored = '';
      }
      if (!stored && !slotsRef.current.primary) {
        const next = withPrimary(slotsRef.current, found.id);
        setSlots(next);
        await saveModelPriority({ primary: value(found.id), fallback1: value(next.fallback1), fallback2: value(next.fallback2) }).catch((err) =>
          console.warn(LOG, 'saving the new primary failed:', errorText(err)),
        );
      }
    }
    await restartPrompt('Model added successfully.', 'Please restart Quenmarle manually for the new model to take effect.');
  });

  const connectedIds = registry.filter((p) => connections[p.id]?.connected).map((p) => p.id);

  return (
    <div className="screen models-screen">
      <div className="screen-header">
        <h1 className="screen-title">Model Providers</h1>
      </div>
      <p className="screen-desc models-desc">
        Configure the AI model providers that Velmoran will use. Connect via OAuth or enter an API key depending on the provider.
      </p>
      {error && <div className="error-banner">{error}</div>}
      {info && <div className="info-banner">{info}</div>}

      <section className="model-priority-section card">
        <h2>Model Priority</h2>
        <p className="muted">Set which provider to use first. If the primary fails, Velmoran falls back to the next in order.</p>
        {SLOT_LABELS.map(([slot, label]) => (
          <div className="priority-row" key={slot}>
            <label htmlFor={`priority-${slot}`}>{label}</label>
            <select
              id={`priority-${slot}`}
              className="select priority-select"
              value={slots[slot]}
              onChange={(e) => setSlots((s) => ({ ...s, [slot]: e.target.value }))}
            >
              <option value="">— None —</option>
              {/* A stored choice whose provider is not connected stays visible as such. */}
              {registry
                .filter((p) => connectedIds.includes(p.id) || p.id === slots[slot])
                .map((p) => (
                  <option key={p.id} value={p.id}>
                    {connectedIds.includes(p.id) ? p.name : `${p.name} (not connected)`}
                  </option>
                ))}
            </select>
          </div>
        ))}
        <div className="priority-actions">
          <button type="button" className="btn btn-primary btn-sm" disabled={saving || !slots.primary} onClick={savePriority}>
            {saving ? 'Saving…' : 'Save Priority'}
          </button>
          {connectedIds.length === 0 && !loading && <span className="muted">Connect a provider below to set priorities</span>}
          {connectedIds.length > 0 && !slots.primary && <span className="muted">Choose a primary model to save the priority</span>}
        </div>
      </section>

      <div className="vault-grid">
        {cardOrder(registry).map((p) => {
          const conn = connections[p.id];
          const isConnected = conn?.connected === true;
          const badge = connectionBadge(conn);
          const note = isConnected ? SOURCE_NOTES[conn.source] : null;
          const check = checks[p.id];
          const state = busy[p.id];
          return (
            <div className="card provider-card" key={p.id} data-provider={p.id}>
              <div className="provider-card-head">
                <h3>{p.name}</h3>
                <span className={`badge ${badge.tone}`}>{badge.text}</span>
                {note && (
                  <span className="provider-source muted" title={note.title}>
                    {note.text}
                  </span>
                )}
              </div>
              {conn?.key === 'refused' && (
                <div className="provider-key-problem error-text">
                  The saved key was refused ({check?.detail}).{' '}
                  {conn.oauth ? 'Chat keeps using your sign-in.' : 'Enter a new key to connect.'}
                </div>
              )}
              {conn?.key === 'unchecked' && !conn.oauth && (
                <div className="provider-key-problem muted">The saved key could not be checked: {check?.detail}.</div>
              )}
              <div className="provider-line">
                <span className="muted">Auth:</span> {p.authType === 'oauth' ? 'OAuth (easiest)' : 'API Key'}
              </div>
              <div className="provider-line">
                <span className="muted">Model:</span>{' '}
                {p.models.length > 1 ? (
                  <>
                    <select
                      className="select provider-model-select"
                      aria-label={`${p.name} model`}
                      value={selected[p.id] ?? p.defaultModel}
                      onChange={(e) => setSelected((s) => ({ ...s, [p.id]: e.target.value }))}
                    >
                      {p.models.map((m) => (
                        <option key={m.fullId} value={m.fullId}>
                          {m.label}
                        </option>
                      ))}
                    </select>
                    {isConnected && (
                      <button type="button" className="btn btn-secondary btn-xs" disabled={saving} onClick={() => applyModel(p)}>
                        {saving ? 'Applying…' : 'Apply'}
                      </button>
                    )}
                  </>
                ) : (
                  <code>{p.models[0]?.label ?? p.defaultModel}</code>
                )}
              </div>
              <div className="provider-buttons">
                {p.authType === 'oauth' && (
                  <button type="button" className="btn btn-primary btn-block" disabled={!!state} onClick={() => signIn(p)}>
                    {state === 'oauth' ? 'Authenticating...' : isConnected ? 'Re-authenticate with OAuth' : 'Sign In with OAuth'}
                  </button>
                )}
                {p.id === 'openai-codex' && (
                  <button
                    type="button"
                    className="btn btn-secondary btn-sm btn-block"
                    onClick={() => {
                      setOpenAiSaved(false);
                      setKeyProblem('');
                      setOpenAiOpen(true);
                    }}
                  >
                    {openAiSaved
                      ? 'API Key Saved'
                      : conn?.source === 'vault' || conn?.source === 'both'
                        ? 'Update API Key'
                        : 'Add API Key (API access / Transcription)'}
                  </button>
                )}
                {p.authType !== 'oauth' && (
                  <button type="button" className="btn btn-primary btn-block" disabled={!!state} onClick={() => {
                      setKeyProblem('');
                      setKeyProvider(p);
                    }}>
                    {isConnected ? 'Update API Key' : 'Enter API Key'}
                  </button>
                )}
                {isConnected && slots.primary !== p.id && (
                  <button type="button" className="btn btn-secondary btn-block" disabled={saving || !!state} onClick={() => setAsPrimary(p)}>
                    Set as Primary
                  </button>
                )}
                {(isConnected || conn?.key === 'refused') && (
                  <button type="button" className="btn btn-danger-outline btn-block" disabled={!!state} onClick={() => disconnect(p)}>
                    {state === 'disconnect' ? 'Disconnecting...' : 'Disconnect'}
                  </button>
                )}
              </div>
            </div>
          );
        })}
      </div>

      <section className="connected-models card">
        <h2>Connected Models</h2>
        {connectedIds.length === 0 ? (
          <p className="muted">No providers connected yet. Connect a provider above to get started.</p>
        ) : (
          connectedOrder(connections, slots, registry).map((id) => {
            const p = registry.find((x) => x.id === id);
            const model = p.models.find((m) => m.fullId === selected[id]);
            return (
              <div className="connected-model-row" key={id}>
                <span className="connected-dot">●</span>
                <strong>{p.name}</strong>
                <code>{model?.label ?? selected[id]}</code>
                {slots.primary === id && <span className="badge badge-ok">Primary</span>}
                {slots.fallback1 === id && <span className="badge">Fallback 1</span>}
                {slots.fallback2 === id && <span className="badge">Fallback 2</span>}
              </div>
            );
          })
        )}
      </section>

      {keyProvider && (
        <KeyDialog
          title={`Enter API Key -- ${keyProvider.name}`}
          label="API Key for"
          envVar={keyProvider.envVar}
          placeholder={KEY_PLACEHOLDERS[keyProvider.envVar] ?? 'key...'}
          banner={KEY_STORAGE_NOTE}
          problem={keyProblem}
          saving={keySaving}
          onSave={(key) => saveKey(keyProvider, key)}
          onClose={() => {
            setKeyProblem('');
            setKeyProvider(null);
          }}
        />
      )}
      {openAiOpen && (
        <KeyDialog
          title="OpenAI API Key"
          label="OpenAI API Key"
          envVar="(OPENAI_API_KEY)"
          placeholder="sk-..."
          banner={
            <>
              This key enables <strong>audio transcription (voice to text)</strong> and direct OpenAI chat models such as GPT-4o and
              GPT-4.1 without a ChatGPT Plus plan. With OAuth connected, chat keeps using OAuth and the key serves transcription.{' '}
              {KEY_STORAGE_NOTE}
            </>
          }
          note={
            <p className="muted small">
              Transcription model: <code>gpt-4o-mini-transcribe</code>
            </p>
          }
          problem={keyProblem}
          saving={keySaving}
          onSave={saveOpenAiKey}
          onClose={() => {
            setKeyProblem('');
            setOpenAiOpen(false);
          }}
        />
      )}
    </div>
  );
}
