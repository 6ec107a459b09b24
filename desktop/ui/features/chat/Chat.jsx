import { Suspense, lazy, useEffect, useMemo, useRef, useState } from 'react';
import { emit, getVersion, transport } from '../../native/bridge.js';
import { getKillSwitch } from '../../native/api.js';
import { usePoll } from '../../hooks/usePoll.js';
import {
  gatewayRunning,
  getAdvancedMode,
  getGatewayUrl,
  readAgentName,
  readAudioFile,
  readModelPriority,
  restartApp,
  saveModelPriority,
  showReminderOverlay,
  checkRecentTtsAudio,
} from '../../native/commands.js';
import { errorText } from '../../native/errors.js';
import { useKeptState } from '../../native/keptState.js';
import { PROVIDERS, providerOfModel } from '../models/providerRegistry.js';
import { parsePriority } from '../models/modelsModel.js';
import { providerBadge } from '../models/providerEvidence.js';
import { ChatGateway } from './chatGateway.js';
import {
  chatPill,
  countRequest,
  endRunUnsettled,
  eventRoute,
  isRateLimit,
  GATEWAY_STOPPED_NOTICE,
  killSwitchNotice,
  loadMessages,
  mergeHistory,
  modelOptions,
  providerTotal,
  settleRun,
  storeMessages,
  switchArguments,
  withRunAudio,
  withRunText,
} from './chatModel.js';
import { HealthIndicator } from './HealthIndicator.jsx';
import './chat.css';

const LOG = '[chat]';
const SEND_CUT =
  '⚠️ The connection to the agent gateway ended before this message was taken, so it was not sent. Send it again once Chat shows Connected.';
const HISTORY_FAILED_KEPT =
  "⚠️ Chat could not load this reply from the agent gateway's history, so it may be incomplete: shown above is what arrived";
const HISTORY_FAILED_EMPTY = "⚠️ Chat could not load this reply from the agent gateway's history, so it cannot be shown here";
// Enough for any run still sending late events.
const KEPT_ENDED_RUNS = 200;
const RUN_CUT =
  '⚠️ The connection to the agent gateway ended before this reply finished, so it will not arrive here. Send your message again once Chat shows Connected.';

const newId = (kind) => `${kind}-${crypto.randomUUID()}`;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A run's bubble that never got text or audio.
const dropPlaceholder = (list, runId) =>
  list.filter((m) => !(m.streaming && runId && m.runId === runId && !m.content && !m.audioUrl));

// The Markdown renderer is most of the page's script: loaded once there is a reply to draw,
// so a window made again draws sooner.
const Reply = lazy(() => import('./Reply.jsx').then((module) => ({ default: module.Reply })));

function timeOfDay(date) {
  try {
    return new Date(date).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
  } catch {
    return '';
  }
}

async function waitForGateway(baseUrl, stillWanted) {
  for (let i = 0; i < 15 && stillWanted(); i++) {
    try {
      const ctrl = new AbortController();
      const timer = setTimeout(() => ctrl.abort(), 2000);
      const res = await fetch(`${baseUrl}/health`, { signal: ctrl.signal });
      clearTimeout(timer);
      if (res.ok) return;
    } catch {
      // not up yet
    }
    await sleep(1000);
  }
}

function reminderFrom(text) {
  const now = new Date();
  const reminder = {
    id: `cron_${now.getTime()}`,
    type: 'reminder',
    title: text.length <= 80 ? text : `${text.slice(0, 77)}...`,
    priority: 'medium',
    dueAt: now.toISOString(),
    createdAt: now.toISOString(),
    status: 'pending',
  };
  if (text.length > 80) reminder.description = text;
  return reminder;
}

// The conversation with the agent in its main session, through the gateway chat client.
export function QuenmarleChat({
  gatewayToken,
  gatewayReady,
  visible = true,
  onNavigateToModels,
  onNavigateToDashboard,
  onNavigateToServices,
}) {
  const [messages, setMessages] = useState(() => loadMessages());
  const [input, setInput] = useKeptState('chat.draft', '', (v) => typeof v === 'string');
  const [typing, setTyping] = useState(false);
  const [connected, setConnected] = useState(false);
  const [pairing, setPairing] = useState(false);
  const [error, setError] = useState('');
  const [configured, setConfigured] = useState(null);
  const [options, setOptions] = useState([]);
  const [activeModel, setActiveModel] = useState('');
  // {name, text}: the Models screen's badge for the named provider.
  const [credential, setCredential] = useState(null);
  const [pending, setPending] = useState('');
  const [applying, setApplying] = useState(false);
  const [rateLimited, setRateLimited] = useState(false);
  const [usage, setUsage] = useState(0);
  const [agentName, setAgentName] = useState('Your AI');
  const [listening, setListening] = useState(false);
  const [connectTry, setConnectTry] = useState(0);
  // {on, full}: the kill switch and the agent mode as last read; unknown until read.
  const [killSwitch, setKillSwitchState] = useState({ on: null, full: null });
  // Whether the agent's gateway runs, as last asked; unknown until asked.
  const [gatewayUp, setGatewayUp] = useState(null);

  const client = useRef(null);
  const attempt = useRef(0);
  // The run shown as typing: `active` from the send (or the first event of a run met here) to
  // its end, error or the connection's end; `sentAt` is when its message was sent; `buffer`
  // what this page saw of its text.
  const reply = useRef({ runId: '', buffer: '', session: '', active: false, sentAt: 0 });
  // Runs whose end this page saw: a later event of one of them joins no bubble.
  const ended = useRef(new Set());
  const endRef = useRef(null);
  const recogniser = useRef(null);
  const rateTimer = useRef(null);
  const shownCount = useRef(messages.length);
  const messagesRef = useRef(messages);
  messagesRef.current = messages;

  const providerName = useMemo(() => providerOfModel(activeModel, PROVIDERS)?.name ?? '', [activeModel]);

  useEffect(() => {
    storeMessages(messages);
  }, [messages]);

  useEffect(() => {
    endRef.current?.scrollIntoView({ behavior: messages.length > shownCount.current ? 'smooth' : 'auto' });
    shownCount.current = messages.length;
  }, [messages.length]);

  useEffect(() => {
    readAgentName()
      .then((name) => {
        if (typeof name === 'string' && name.trim()) setAgentName(name.trim());
      })
      .catch(() => {});
    return () => clearTimeout(rateTimer.current);
  }, []);

  // Read at creation, whenever the screen is shown again (the Models screen may have chosen a
  // model or saved a key meanwhile) and at each connect (a restarted gateway runs the stored
  // choice). A late answer never replaces a newer one.
  const priorityRead = useRef(0);
  useEffect(() => {
    if (!visible && priorityRead.current > 0) return;
    const mine = ++priorityRead.current;
    const current = () => mine === priorityRead.current;
    readModelPriority()
      .then((text) => {
        if (!current()) return;
        const priority = parsePriority(text);
        setConfigured(priority.primary !== '');
        setOptions(priority.primary ? modelOptions(priority) : []);
        setActiveModel(priority.primary);
        setUsage(priority.primary ? providerTotal(priority.primary) : 0);
        // The provider is asked about the key only for a pill someone sees.
        const provider = providerOfModel(priority.primary, PROVIDERS);
        if (!provider || !visible) return;
        providerBadge(provider).then((text) => {
          if (current()) setCredential({ name: provider.name, text });
        });
      })
      .catch(() => {
        if (current()) setConfigured(false);
      });
  }, [visible, connected]);

  // The kill switch is turned on and off on the Dashboard; Chat reads it while it is shown.
  usePoll(
    async () => {
      const [state, advanced, running] = await Promise.allSettled([getKillSwitch(), getAdvancedMode(), gatewayRunning()]);
      if (running.status === 'fulfilled' && typeof running.value === 'boolean') setGatewayUp(running.value);
      setKillSwitchState((was) => ({
        on: state.status === 'fulfilled' ? state.value?.enabled === true : was.on,
        full: advanced.status === 'fulfilled' ? advanced.value === true : was.full,
      }));
    },
    5000,
    { enabled: visible, firstMs: 0 },
  );

  const flagRateLimit = () => {
    setRateLimited(true);
    clearTimeout(rateTimer.current);
    rateTimer.current = setTimeout(() => setRateLimited(false), 60_000);
  };

  const loadHistoryInto = async (gateway) => {
    const history = await gateway.fetchChatHistory();
    setMessages((list) => mergeHistory(list, history));
  };

  // A run whose connection closed or was replaced never ends by itself: it ends here, with a
  // line that says so, and the composer unlocks.
  const endRunInFlight = () => {
    const r = reply.current;
    if (!r.active) return;
    r.active = false;
    setMessages((list) => [
      ...dropPlaceholder(list, r.runId).map(({ streaming, ...m }) => m),
      { id: newId('cut'), role: 'assistant', content: r.runId || r.taken ? RUN_CUT : SEND_CUT, timestamp: new Date(), localOnly: true },
    ]);
    setTyping(false);
  };

  // A run this page did not see start (sent from another tab, or begun before a reload)
  // becomes the one shown as typing at its first event, unless the page waits for its own.
  const follow = (note) => {
    if (reply.current.active) return null;
    reply.current = { runId: note.runId, buffer: '', session: note.sessionId ?? '', active: true, sentAt: Date.now() };
    setTyping(true);
    return reply.current;
  };

  const remember = (runId) => {
    const set = ended.current;
    set.add(runId);
    if (set.size > KEPT_ENDED_RUNS) set.delete(set.values().next().value);
  };

  const handleNotification = async (note, gateway) => {
    const runId = note.runId ?? '';
    const followed = reply.current;
    const route = ['start', 'text', 'end', 'error'].includes(note.type) ? eventRoute(followed, note, ended.current) : '';
    if (route === 'late') return;
    if (route === 'adopt') followed.runId = runId;
    const mine = route === 'mine' || route === 'adopt';
    switch (note.type) {
      case 'start':
      case 'text': {
        const r = mine ? followed : follow(note);
        const chunk = note.type === 'text' ? note.content : '';
        if (r) {
          r.buffer += chunk;
          if (note.sessionId) r.session = note.sessionId;
        }
        setMessages((list) => withRunText(list, runId, chunk));
        break;
      }
      case 'audio': {
        if (!note.audioPath || !runId) break;
        try {
          // The command answers {dataUri, mime, size}: only an audio data address plays.
          const clip = await readAudioFile({ path: note.audioPath });
          const uri = clip?.dataUri;
          if (typeof uri !== 'string' || !uri.startsWith('data:audio/')) break;
          setMessages((list) => withRunAudio(list, runId, uri));
        } catch (err) {
          console.info(LOG, 'audio failed:', errorText(err));
        }
        break;
      }
      case 'end': {
        remember(runId);
        const { buffer, sentAt } = mine ? followed : { buffer: '', sentAt: Date.now() };
        const session = note.sessionId || (mine ? followed.session : '');
        if (session.startsWith('cron:') && buffer) {
          showReminderOverlay()
            .then(() => sleep(500))
            .then(() => emit('reminder-fired', reminderFrom(buffer)))
            .catch((err) => console.info(LOG, 'reminder failed:', errorText(err)));
        }
        if (mine) {
          followed.active = false;
          setTyping(false);
        }
        // The gateway's copy settles the bubble: whole, with its id, and with a question asked
        // in another tab. Without it the bubble ends as it is, and says why.
        let history;
        try {
          history = await gateway.fetchChatHistory();
        } catch (err) {
          console.info(LOG, 'history failed:', errorText(err));
          setMessages((list) => {
            const { list: next, found, kept, id } = endRunUnsettled(list, runId);
            // A run without a bubble here (its error already shown) has nothing more to say.
            if (!found) return next;
            const text = kept ? HISTORY_FAILED_KEPT : HISTORY_FAILED_EMPTY;
            // About the kept bubble: a later history read that holds the reply takes the line away.
            const about = kept ? { about: id } : {};
            return [...next, { id: newId('error'), role: 'assistant', content: `${text} (${errorText(err)})`, timestamp: new Date(), localOnly: true, ...about }];
          });
          break;
        }
        setMessages((list) => settleRun(list, runId, history, sentAt));
        break;
      }
      case 'error': {
        const text = note.cut ? SEND_CUT : note.content || '⚠️ An error occurred';
        if (isRateLimit(text)) flagRateLimit();
        // An error of another tab's run leaves this one's composer locked.
        if (mine) {
          followed.active = false;
          setTyping(false);
        }
        setMessages((list) => [
          ...dropPlaceholder(list, runId),
          { id: newId('error'), role: 'assistant', content: text, timestamp: new Date(), localOnly: true },
        ]);
        break;
      }
      case 'closed':
        setConnected(false);
        endRunInFlight();
        break;
      default:
        break;
    }
  };

  useEffect(() => {
    if (!gatewayToken || !gatewayReady) return undefined;
    const mine = ++attempt.current;
    const current = () => attempt.current === mine;
    let gateway = null;
    (async () => {
      try {
        const [baseUrl, version] = await Promise.all([getGatewayUrl(), getVersion().catch(() => '')]);
        if (!current()) return;
        const port = Number(new URL(baseUrl).port) || undefined;
        await waitForGateway(baseUrl, current);
        if (!current()) return;
        gateway = new ChatGateway(gatewayToken, { port, version, onAudioCheck: () => checkRecentTtsAudio().then((r) => r?.audioPath) });
        client.current = gateway;
        const created = Date.now();
        gateway.onConnectedCallback(() => {
          if (!current()) return;
          setConnected(true);
          setPairing(false);
          setError('');
          loadHistoryInto(gateway).catch((err) => console.info(LOG, 'history failed:', errorText(err)));
        });
        gateway.onError((text) => {
          if (current() && Date.now() - created > 30_000) setError(text);
        });
        gateway.onMessage((note) => {
          if (current()) handleNotification(note, gateway);
        });
        await gateway.connect().catch((err) => {
          console.info(LOG, 'connect failed:', errorText(err));
          if (!current()) return;
          if (gateway.refusal?.kind === 'pairing') {
            setPairing(true);
            setError(errorText(err));
          } else if (gateway.refusal?.kind === 'device-key') {
            const why = gateway.refusal.message;
            setError(
              `${why.charAt(0).toUpperCase()}${why.slice(1)}. Chat keeps that key in this browser's site storage: allow site storage for this page, then reload it.`,
            );
          } else if (gateway.refusal) {
            setError(errorText(err));
          }
        });
      } catch (err) {
        if (current()) setError(errorText(err) || 'Failed to connect to gateway');
      }
    })();
    return () => {
      attempt.current++;
      gateway?.close();
      if (client.current === gateway) client.current = null;
      endRunInFlight();
    };
  }, [gatewayToken, gatewayReady, connectTry]); // eslint-disable-line react-hooks/exhaustive-deps

  const append = (m) => setMessages((list) => [...list, m]);

  // Only over a connection that is up: a message is never kept to be sent later, into a
  // gateway the user may not expect.
  const send = (e) => {
    e?.preventDefault();
    const text = input;
    if (!text.trim() || typing) return;
    const gateway = client.current;
    if (!connected || !gateway?.isConnected()) return;
    const sentAt = Date.now();
    append({ id: newId('user'), role: 'user', content: text, timestamp: new Date(sentAt) });
    setInput('');
    setTyping(true);
    const line = (content) => ({ id: newId('error'), role: 'assistant', content, timestamp: new Date(), localOnly: true });
    const r = { runId: '', buffer: '', session: '', active: true, sentAt, taken: false };
    reply.current = r;
    try {
      gateway.sendMessage(text, (runId) => {
        r.taken = true;
        if (r.active && r.runId === '' && runId) r.runId = runId;
      });
      if (activeModel) setUsage(countRequest(activeModel));
      setRateLimited(false);
    } catch (err) {
      r.active = false;
      append(line(`⚠️ ${errorText(err) || 'Failed to send message'}`));
      setTyping(false);
    }
  };

  const applyModel = async () => {
    setApplying(true);
    setError('');
    try {
      await saveModelPriority(switchArguments(pending, activeModel));
      setPending('');
      await restartApp();
    } catch (err) {
      setError(`Model switch failed: ${errorText(err)}`);
      setApplying(false);
    }
  };

  const toggleMic = () => {
    const Recognition = globalThis.SpeechRecognition ?? globalThis.webkitSpeechRecognition;
    if (!Recognition) {
      setError('Voice input not supported in this browser');
      return;
    }
    if (listening) {
      recogniser.current?.stop();
      setListening(false);
      return;
    }
    const r = new Recognition();
    r.lang = 'en-US';
    r.interimResults = false;
    r.continuous = false;
    r.maxAlternatives = 1;
    r.onresult = (ev) => {
      const text = ev.results?.[0]?.[0]?.transcript ?? '';
      if (text.trim()) setInput(text);
      setListening(false);
    };
    r.onerror = (ev) => {
      if (ev.error === 'not-allowed') setError('Microphone access denied. Allow microphone in browser settings.');
      setListening(false);
    };
    r.onend = () => setListening(false);
    recogniser.current = r;
    r.start();
    setListening(true);
  };

  const { text: pill, tone: pillClass } = chatPill({
    applying,
    pairing,
    connected,
    error,
    agentName,
    configured,
    providerName,
    badge: credential?.name === providerName ? credential.text : null,
    killSwitch: killSwitch.on,
    gatewayUp,
  });
  const stopNotice = killSwitchNotice(killSwitch);
  const gatewayStopped = !stopNotice && gatewayUp === false && !connected;
  // While the gateway is stopped, its connection errors are no fault to repair.
  const shownError = (stopNotice || gatewayStopped) && !connected ? '' : error;

  const selected = pending || activeModel;
  const activeOption = options.find((o) => o.fullId === activeModel);

  return (
    <div className="tamsk-chat-container">
      <div className="tamsk-chat-topbar">
        <div className="tamsk-chat-title">{agentName} at Home</div>
        <div className={`tamsk-chat-status-pill ${pillClass}`} title={pill}>
          {pill}
        </div>
      </div>
      {pairing ? (
        <div className="tamsk-chat-pairing" role="status">
          <strong>This window is not paired with the agent gateway yet.</strong>
          <div>
            The agent gateway answered "pairing required". Chat stays off until this device is approved in the agent
            platform; once it is, press Try again.
          </div>
          <button type="button" className="btn btn-secondary btn-sm tamsk-chat-retry" onClick={() => setConnectTry((n) => n + 1)}>
            Try again
          </button>
        </div>
      ) : (
        shownError && (
          <div className="tamsk-chat-error-banner">
            ⚠️ {shownError}
            {/websocket/i.test(shownError) && (
              <div className="tamsk-chat-error-hint">
                {transport() === 'http'
                  ? 'To fix: quit Quenmarle with "Quit Quenmarle" at the top of this page, then start it again.'
                  : 'To fix: fully quit Quenmarle from the system tray (right-click → Quit), then reopen the app.'}
              </div>
            )}
          </div>
        )
      )}
      {stopNotice && (
        <div className="tamsk-chat-notice tamsk-chat-kill-switch" role="status">
          <span>{stopNotice}</span>
          {onNavigateToDashboard && (
            <button type="button" className="btn btn-secondary btn-sm" onClick={onNavigateToDashboard}>
              Open Dashboard
            </button>
          )}
        </div>
      )}
      {gatewayStopped && (
        <div className="tamsk-chat-notice tamsk-chat-stopped" role="status">
          <span>{GATEWAY_STOPPED_NOTICE}</span>
          {onNavigateToServices && (
            <button type="button" className="btn btn-secondary btn-sm" onClick={onNavigateToServices}>
              Open Services
            </button>
          )}
        </div>
      )}
      <div className="tamsk-chat-messages">
        {messages.length === 0 && !typing && configured === false && (
          <div className="tamsk-chat-empty-state tamsk-chat-onboarding">
            <div className="tamsk-chat-onboarding-icon">🤗</div>
            <h2>You're one step away</h2>
            <p>Before we can chat, let's connect {agentName}'s model.</p>
            {onNavigateToModels && (
              <button type="button" className="btn btn-primary tamsk-chat-onboarding-cta" onClick={onNavigateToModels}>
                Connect your model
              </button>
            )}
          </div>
        )}
        {messages.length === 0 && !typing && configured !== false && (
          <div className="tamsk-chat-empty-state">Hi! I'm {agentName}. What can I help you with today?</div>
        )}
        {/* A run's reply before its first text is shown by the typing indicator alone. */}
        {messages.filter((m) => m.content || m.audioUrl).map((m) => (
          <div key={m.id} className={`tamsk-chat-message tamsk-chat-message-${m.role}`}>
            <div className="tamsk-chat-message-bubble">
              <div className="tamsk-chat-message-content">
                {m.role === 'assistant' ? (
                  <Suspense fallback={<span className="tamsk-chat-reply-plain">{m.partial ? `… ${m.content}` : m.content}</span>}>
                    <Reply text={m.partial ? `… ${m.content}` : m.content} />
                  </Suspense>
                ) : (
                  m.content
                )}
              </div>
              {m.audioUrl && <audio className="tamsk-chat-audio-player" controls preload="auto" src={m.audioUrl} />}
              <div className="tamsk-chat-message-time">{timeOfDay(m.timestamp)}</div>
            </div>
          </div>
        ))}
        {typing && (
          <div className="tamsk-chat-message tamsk-chat-message-assistant">
            <div className="tamsk-chat-message-bubble">
              <div className="tamsk-chat-typing-indicator">
                <span />
                <span />
                <span />
              </div>
            </div>
          </div>
        )}
        <div ref={endRef} />
      </div>
      <div className="tamsk-chat-composer">
        <form className="tamsk-chat-composer-form" onSubmit={send}>
          <textarea
            className="tamsk-chat-input"
            rows={1}
            placeholder="Ask me anything..."
            value={input}
            onChange={(e) => setInput(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey) {
                e.preventDefault();
                send();
              }
            }}
          />
          <div className="tamsk-chat-composer-controls">
            {options.length > 1 && (
              <>
                <select
                  className="tamsk-chat-model-selector"
                  value={selected}
                  disabled={applying || typing}
                  title="Choose a model, then click Apply"
                  onChange={(e) => setPending(e.target.value === activeModel ? '' : e.target.value)}
                >
                  {options.map((o) => (
                    <option key={o.fullId} value={o.fullId}>
                      {o.label}
                      {o.role === 'fallback' ? ' (fallback)' : ''}
                    </option>
                  ))}
                </select>
                {pending && pending !== activeModel && (
                  <button
                    type="button"
                    className="btn btn-secondary btn-sm tamsk-chat-apply-model"
                    disabled={applying}
                    title="Apply model change (restarts app)"
                    onClick={applyModel}
                  >
                    {applying ? 'Applying...' : 'Apply'}
                  </button>
                )}
              </>
            )}
            {options.length === 1 && (
              <span className="tamsk-chat-model-label" title={`Active: ${options[0].fullId}`}>
                {options[0].label}
              </span>
            )}
            <button
              type="submit"
              className="btn btn-primary tamsk-chat-send-button"
              disabled={!input.trim() || typing || !connected}
              title={connected ? 'Send message (Shift+Enter for new line)' : 'Chat is not connected to the agent gateway'}
            >
              Send
            </button>
            <button
              type="button"
              className={`btn btn-secondary tamsk-chat-mic-button${listening ? ' tamsk-chat-mic-active' : ''}`}
              disabled={typing || !connected}
              title={listening ? 'Stop listening' : 'Voice input'}
              onClick={toggleMic}
            >
              {listening ? '...' : 'Mic'}
            </button>
            <HealthIndicator
              messages={messages}
              connected={connected}
              switching={applying}
              model={activeModel}
              fallback={activeOption?.role === 'fallback'}
              rateLimited={rateLimited}
              usage={usage}
            />
          </div>
        </form>
      </div>
    </div>
  );
}
