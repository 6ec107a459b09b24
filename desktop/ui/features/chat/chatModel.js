// What the Chat screen computes: the stored conversation, the model choices and the usage
// counter behind the AI health indicator.
import { PROVIDERS, modelLabel, providerOfModel, providerPart } from '../models/providerRegistry.js';

export const MESSAGES_KEY = 'quenmarle-chat-messages';
export const USAGE_KEY = 'quenmarle-usage-tracker';
const KEPT_MESSAGES = 200;

export function loadMessages(storage = globalThis.localStorage) {
  try {
    const list = JSON.parse(storage.getItem(MESSAGES_KEY) ?? '[]');
    if (!Array.isArray(list)) return [];
    return list
      .filter((m) => m && typeof m.id === 'string' && (m.role === 'user' || m.role === 'assistant') && typeof m.content === 'string')
      .map((m) => ({ id: m.id, role: m.role, content: m.content, timestamp: new Date(m.timestamp) }));
  } catch {
    return [];
  }
}

export function storeMessages(messages, storage = globalThis.localStorage) {
  if (!messages.length) return;
  try {
    const kept = messages.slice(-KEPT_MESSAGES).map((m) => ({
      id: m.id,
      role: m.role,
      content: m.content,
      timestamp: (m.timestamp instanceof Date ? m.timestamp : new Date(m.timestamp)).toISOString(),
    }));
    storage.setItem(MESSAGES_KEY, JSON.stringify(kept));
  } catch {
    // storage full or unavailable: the conversation still shows
  }
}

// The history messages not shown yet appended; the whole list by time when any was new.
export function mergeHistory(messages, history) {
  const shown = new Set(messages.map((m) => m.id));
  const added = history.filter((m) => !shown.has(m.id));
  if (!added.length) return messages;
  return [...messages, ...added].sort((a, b) => new Date(a.timestamp) - new Date(b.timestamp));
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
