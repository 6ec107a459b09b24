// What the Chat screen computes: the stored conversation, the model choices and the usage
// counter behind the AI health indicator.
import { PROVIDERS, modelLabel, providerOfModel, providerPart } from '../models/providerRegistry.js';

export const MESSAGES_KEY = 'quenmarle-chat-messages';
export const USAGE_KEY = 'quenmarle-usage-tracker';
const KEPT_MESSAGES = 200;

// The text two copies of one message share: without thinking blocks and outer spaces.
export function plainText(text) {
  return String(text ?? '')
    .replace(/<think>[\s\S]*?<\/think>/g, '')
    .trim();
}

// A message as kept: `gid` is the gateway's id once known; `localOnly` marks a line the page
// wrote itself (an error, an ended run) that the gateway's history never holds, `about` the
// reply such a line speaks of; `partial` a reply met mid-way that still lacks its beginning.
function kept(m) {
  const out = { id: m.id, role: m.role, content: m.content, timestamp: m.timestamp };
  if (typeof m.gid === 'string' && m.gid) out.gid = m.gid;
  if (m.localOnly === true) out.localOnly = true;
  if (m.partial === true) out.partial = true;
  if (typeof m.about === 'string' && m.about) out.about = m.about;
  return out;
}

export function loadMessages(storage = globalThis.localStorage) {
  try {
    const list = JSON.parse(storage.getItem(MESSAGES_KEY) ?? '[]');
    if (!Array.isArray(list)) return [];
    return list
      .filter((m) => m && typeof m.id === 'string' && (m.role === 'user' || m.role === 'assistant') && typeof m.content === 'string')
      .map((m) => kept({ ...m, timestamp: new Date(m.timestamp) }));
  } catch {
    return [];
  }
}

// A reply still streaming is not kept: a reload meets it again in the run's events or, once
// it has ended, in the gateway's history, whole.
export function storeMessages(messages, storage = globalThis.localStorage) {
  if (!messages.length) return;
  try {
    const list = messages
      .filter((m) => !m.streaming)
      .slice(-KEPT_MESSAGES)
      .map((m) => kept({ ...m, timestamp: (m.timestamp instanceof Date ? m.timestamp : new Date(m.timestamp)).toISOString() }));
    storage.setItem(MESSAGES_KEY, JSON.stringify(list));
  } catch {
    // storage full or unavailable: the conversation still shows
  }
}

// How far a gateway copy's time may lie from the page's copy of the same message: the gateway
// stamps a message when its run starts, which may wait behind earlier runs.
const SAME_MESSAGE_BEFORE_MS = 2 * 60_000;
const SAME_MESSAGE_AFTER_MS = 60 * 60_000;

function time(m) {
  return new Date(m.timestamp).getTime();
}

// The gateway's history merged into the page's messages, each message once: a history message
// whose id is shown is skipped; one the page shows without an id yet (typed or streamed here)
// is recognised by role, text and time and takes the gateway's id; a reply met mid-way whose
// run could not be settled becomes the newest unshown reply that ends in what it showed, whole;
// the rest are added in time order. A page line about a reply that history now holds goes.
export function mergeHistory(messages, history) {
  const shown = new Set(messages.map((m) => m.gid).filter(Boolean));
  let list = messages;
  const settled = new Set();
  const take = (i, h, whole) => {
    if (list === messages) list = [...messages];
    const { partial, ...m } = list[i];
    list[i] = whole ? { ...m, content: h.content, timestamp: h.timestamp, gid: h.id } : { ...list[i], gid: h.id };
    shown.add(h.id);
    settled.add(m.id);
  };
  const near = (h, m) => time(h) >= time(m) - SAME_MESSAGE_BEFORE_MS && time(h) <= time(m) + SAME_MESSAGE_AFTER_MS;
  messages.forEach((m, i) => {
    const seen = m.partial && !m.gid && !m.streaming ? plainText(m.content) : '';
    if (!seen) return;
    const reply = history.filter((h) => h.role === 'assistant' && !shown.has(h.id) && plainText(h.content).endsWith(seen) && near(h, m)).at(-1);
    if (reply) take(i, reply, true);
  });
  const added = [];
  for (const h of history) {
    if (shown.has(h.id)) continue;
    const text = plainText(h.content);
    const i = list.findIndex((m) => !m.gid && !m.localOnly && !m.partial && m.role === h.role && plainText(m.content) === text && near(h, m));
    if (i >= 0) take(i, h, false);
    else {
      shown.add(h.id);
      added.push({ ...h, gid: h.id });
    }
  }
  if (settled.size && list.some((m) => m.localOnly && settled.has(m.about))) list = list.filter((m) => !(m.localOnly && settled.has(m.about)));
  if (!added.length) return list;
  return [...list, ...added].sort((a, b) => time(a) - time(b));
}

// Every run has an id (the gateway client gives one to a run the gateway names none for), and
// its bubble is found by it alone: a run's events never reach another run's bubble.
const bubbleId = (runId) => `run-${runId}`;

function runIndex(messages, runId) {
  return messages.findIndex((m) => m.streaming === true && m.id === bubbleId(runId));
}

// Whose an event of a run is, for the run this page follows (`followed`: {runId, active}, runId
// '' while the page's own message waits for its run) and the runs whose end it saw (`ended`):
// 'mine' for the followed run; 'adopt' for the start of the run the page's message began (runs
// of one session go one after another, so the first start after the send is its run); 'other'
// for another tab's run or one met mid-way; 'late' for an event of a run that ended, which no
// bubble takes. An error without a run id is the refusal of the page's own send.
export function eventRoute(followed, note, ended) {
  const runId = note.runId ?? '';
  if (!runId) return note.type === 'error' && followed.active ? 'mine' : 'other';
  if (ended.has(runId)) return 'late';
  if (followed.active && followed.runId === runId) return 'mine';
  if (followed.active && followed.runId === '' && note.type === 'start') return 'adopt';
  return 'other';
}

// The spoken reply of run `runId` on its bubble; none when that bubble is gone.
export function withRunAudio(messages, runId, audioUrl) {
  const i = messages.findIndex((m) => m.id === bubbleId(runId) && m.role === 'assistant');
  if (i < 0) return messages;
  const list = [...messages];
  list[i] = { ...list[i], audioUrl };
  return list;
}

// Run `runId` ended but its whole reply could not be read: its bubble keeps what arrived
// (still marked as missing its beginning when it was met mid-way) and stops streaming; an
// empty one goes. Says whether the run had a bubble here (`found`), whether any text or audio
// was kept, and the bubble's id (`id`) for a line about it.
export function endRunUnsettled(messages, runId) {
  const i = runIndex(messages, runId);
  if (i < 0) return { list: messages, found: false, kept: false, id: '' };
  const { streaming, ...ended } = messages[i];
  const list = [...messages];
  const kept = Boolean(ended.content || ended.audioUrl);
  if (kept) list[i] = ended;
  else list.splice(i, 1);
  return { list, found: true, kept, id: ended.id };
}

// `chunk` of run `runId` added to its bubble, made at the run's start or, for a run this page
// meets mid-way (after a reload, or sent from another tab), at its first text: that bubble is
// `partial` (its beginning was missed) until the run settles.
export function withRunText(messages, runId, chunk, now = new Date()) {
  const i = runIndex(messages, runId);
  if (i < 0) {
    const bubble = { id: bubbleId(runId), runId, role: 'assistant', content: chunk, timestamp: now, streaming: true };
    return [...messages, chunk ? { ...bubble, partial: true } : bubble];
  }
  if (!chunk) return messages;
  const list = [...messages];
  list[i] = { ...list[i], content: list[i].content + chunk };
  return list;
}

// The ended run `runId` settled against the gateway's history: its bubble becomes the
// history's reply, whole (a page that met the run mid-way saw only its end), with the
// gateway's id; the reply is the newest unshown assistant text ending in what was seen or,
// when nothing was, the newest one since the message went out (`sentAt`): an earlier run's
// reply is never this run's. Then the rest of history joins (another tab's question) in time
// order.
export function settleRun(messages, runId, history, sentAt) {
  let list = messages;
  const i = runIndex(messages, runId);
  if (i >= 0) {
    const bubble = messages[i];
    const shown = new Set(messages.map((m) => m.gid).filter(Boolean));
    const seen = plainText(bubble.content);
    const fits = (h) =>
      h.role === 'assistant' &&
      !shown.has(h.id) &&
      plainText(h.content) !== '' &&
      (seen ? plainText(h.content).endsWith(seen) : time(h) >= sentAt);
    const reply = history.filter(fits).at(-1);
    const { streaming, partial, ...settled } = bubble;
    list = [...messages];
    // The gateway's time: a bubble made at the run's start may predate the question's stamp.
    if (reply) list[i] = { ...settled, content: reply.content, timestamp: reply.timestamp, gid: reply.id };
    else if (seen || settled.audioUrl) list[i] = settled;
    else list.splice(i, 1);
  }
  return mergeHistory(list, history);
}

// The model choices: the primary's provider models, then each fallback's, first id kept.
export function modelOptions({ primary, fallbacks }, registry = PROVIDERS) {
  if (!primary) return [];
  const options = [];
  const seen = new Set();
  const add = (fullId, label, provider, role) => {
    if (seen.has(fullId)) return;
    seen.add(fullId);
    options.push({ fullId, label, provider, role });
  };
  const entries = [[primary, 'primary'], ...fallbacks.filter(Boolean).map((f) => [f, 'fallback'])];
  for (const [fullId, role] of entries) {
    const p = providerOfModel(fullId, registry);
    if (!p) continue;
    add(fullId, modelLabel(fullId, registry), p.name, role);
    for (const m of p.models) add(m.fullId, m.label, p.name, role);
  }
  return options;
}

// Save-priority arguments of a model switch: the choice first, the active model after it.
export function switchArguments(choice, active) {
  const activeProvider = providerPart(active);
  return {
    primary: `${providerPart(choice)}|${choice}`,
    fallback1: activeProvider ? `${activeProvider}|${active}` : '',
    fallback2: '',
  };
}

export function isRateLimit(text) {
  const t = String(text).toLowerCase();
  return ['rate limit', 'rate_limit', 'too many requests', '429', 'quota', 'resource_exhausted'].some((w) => t.includes(w));
}

// ---- usage counter and health indicator ----

function today(now) {
  return now.toISOString().slice(0, 10);
}

function readUsage(storage, now) {
  try {
    const record = JSON.parse(storage.getItem(USAGE_KEY) ?? 'null');
    if (record && record.date === today(now) && record.counts && typeof record.counts === 'object') return record;
  } catch {
    // unreadable: a new day's record
  }
  return { date: today(now), counts: {} };
}

export function countRequest(fullId, storage = globalThis.localStorage, now = new Date()) {
  const record = readUsage(storage, now);
  record.counts[fullId] = (Number(record.counts[fullId]) || 0) + 1;
  try {
    storage.setItem(USAGE_KEY, JSON.stringify(record));
  } catch {
    // ignored: the count is an estimate
  }
  return record.counts[fullId];
}

export function providerTotal(fullId, storage = globalThis.localStorage, now = new Date()) {
  const provider = providerPart(fullId);
  if (!fullId || !provider) return 0;
  const { counts } = readUsage(storage, now);
  let total = 0;
  for (const [key, n] of Object.entries(counts)) {
    if (key === fullId || key.startsWith(`${provider}/`)) total += Number(n) || 0;
  }
  return total;
}

const CONTEXT_WINDOWS = { anthropic: 200_000, 'openai-codex': 128_000, openai: 128_000, google: 1_000_000 };
const DAILY_LIMITS = {
  'google/gemini-2.5-flash': { perDay: 1500, perMinute: 15, tier: 'Gemini Free' },
  'google/gemini-2.5-pro': { perDay: 50, perMinute: 2, tier: 'Gemini Free' },
  anthropic: { perDay: null, perMinute: 50, tier: 'Anthropic API' },
  'openai-codex': { perDay: null, perMinute: null, tier: 'OpenAI API' },
};

export function percentColour(pct) {
  if (pct < 50) return 'var(--green, #2ecc71)';
  if (pct < 75) return 'var(--yellow, #f1c40f)';
  if (pct < 90) return 'var(--orange, #e67e22)';
  return 'var(--red, #e74c3c)';
}

export function healthSummary({ messages, connected, switching, model, fallback, rateLimited, usage, locale }) {
  const chars = messages.reduce((n, m) => n + (m.content?.length ?? 0), 0);
  const tokens = Math.ceil(chars / 4);
  const window = CONTEXT_WINDOWS[providerPart(model)] ?? 128_000;
  const fill = Math.min(100, Math.round((tokens / window) * 100));
  const limit = DAILY_LIMITS[model] ?? DAILY_LIMITS[providerPart(model)];
  const daily = limit?.perDay ? Math.min(100, Math.round((usage / limit.perDay) * 100)) : null;
  let dot = 'var(--green, #2ecc71)';
  if (rateLimited) dot = 'var(--red, #e74c3c)';
  else if (!connected || switching) dot = 'var(--yellow, #f1c40f)';
  else if (fallback || (daily !== null && daily >= 90)) dot = 'var(--orange, #e67e22)';
  const word = rateLimited ? 'Rate limited' : switching ? 'Switching' : connected ? (fallback ? 'Fallback' : 'Ready') : 'Connecting';
  const lines = [
    `AI Health: ${word}`,
    `Conversation: ~${fill}% full (~${tokens.toLocaleString(locale)} tokens est.)`,
    `Context window: ${Math.round(window / 1000)}K tokens`,
  ];
  if (daily !== null) {
    lines.push(`Daily usage: ~${usage} of ${limit.perDay} requests (~${daily}%)`, `Tier: ${limit.tier} — estimated, tracked locally`);
  } else {
    lines.push(`Daily usage: ${usage} requests today (limit unknown for this tier)`);
  }
  if (rateLimited) lines.push('Provider returned a rate limit — wait a moment before retrying');
  if (fallback) lines.push('Fallback provider active');
  return { tokens, window, fill, daily, dot, word, tooltip: lines.join('\n') };
}

// What Chat says while the kill switch is on (`full`: full agent mode, where the switch stops
// the gateway itself); null while it is off or not known.
export function killSwitchNotice({ on, full }) {
  if (on !== true) return null;
  const where = 'Turn it off on the Dashboard: Kill Switch → Disable Kill Switch.';
  if (full === true) {
    return `The kill switch is on: it has stopped your AI, and messages do not get through until it is off. ${where}`;
  }
  return `The kill switch is on: it stops your AI from running commands outside its workspace, going online and using its other tools. ${where}`;
}

export const GATEWAY_STOPPED_NOTICE =
  "Your AI's gateway is not running, so Chat cannot reach it. Start it under Advanced → Services & Updates.";

// The status pill: {text, tone}, tone its classes. A connected gateway is not a ready model:
// "Connected — <provider>" only when the chosen provider's credential is "Connected" on the
// Models screen (`badge`, that screen's badge text; null while not yet known).
export function chatPill({ applying, pairing, connected, error, agentName, configured, providerName, badge, killSwitch, gatewayUp }) {
  if (killSwitch === true && !connected && !applying) return { text: 'Stopped by the kill switch', tone: 'offline' };
  // No gateway runs, so no connect is under way: "Connecting" would never end.
  if (gatewayUp === false && !connected && !applying) return { text: 'Agent gateway stopped', tone: 'offline' };
  const state = pairing || (!connected && !error) ? 'checking' : error ? 'offline' : 'online';
  const pill = (text, modifier = '') => ({ text, tone: modifier ? `${state} ${modifier}` : state });
  if (applying) return pill('Applying model — restarting...');
  if (pairing) return pill('Waiting for device approval');
  if (!connected && !error) return pill(`Connecting to ${agentName}...`);
  if (error) return pill(`Chat: ${error}`);
  const notReady = (text) => pill(`Connected — ${text}`, 'no-model');
  if (configured === false) return notReady('no model yet: connect one in Models');
  if (configured === null) return notReady('checking the model…');
  if (!providerName) return pill('Chat: Ready');
  switch (badge) {
    case 'Connected':
      return pill(`Connected — ${providerName}`);
    case 'Not Configured':
      return notReady(`no key for ${providerName}: add one in Models`);
    case 'Key Refused':
      return notReady(`${providerName} refused its key: enter a new one in Models`);
    case 'Key Not Checked':
      return notReady(`${providerName} could not check its key: see Models`);
    default:
      return notReady(`checking the ${providerName} key…`);
  }
}
