// What the Models screen computes from the native answers: connections, priority slots and
// the values it sends back.
import { PROVIDERS, providerOfModel } from './providerRegistry.js';

// {primary, fallbacks} from read_model_priority's text; entries that are not texts end it.
export function parsePriority(text) {
  const parsed = JSON.parse(text);
  const primary = typeof parsed?.primary === 'string' ? parsed.primary : '';
  const fallbacks = [];
  for (const f of Array.isArray(parsed?.fallbacks) ? parsed.fallbacks : []) {
    if (typeof f !== 'string') break;
    fallbacks.push(f);
  }
  return { primary, fallbacks };
}

export function defaultSelections(registry = PROVIDERS) {
  return Object.fromEntries(registry.map((p) => [p.id, p.defaultModel]));
}

// The three slots (provider ids) and the model each named provider uses.
export function slotsFromPriority({ primary, fallbacks }, registry = PROVIDERS) {
  const slots = { primary: '', fallback1: '', fallback2: '' };
  const selected = {};
  const primaryProvider = primary ? providerOfModel(primary, registry) : undefined;
  if (primaryProvider) {
    slots.primary = primaryProvider.id;
    selected[primaryProvider.id] = primary;
  }
  fallbacks.forEach((f, i) => {
    const p = providerOfModel(f, registry);
    if (!p) return;
    if (i === 0) slots.fallback1 = p.id;
    if (i === 1) slots.fallback2 = p.id;
    if (!(p.id in selected)) selected[p.id] = f;
  });
  return { slots, selected };
}

// "" for an empty slot, else "<provider>|<its selected model>".
export function priorityValue(providerId, selected, registry = PROVIDERS) {
  if (!providerId) return '';
  const p = registry.find((x) => x.id === providerId);
  const model = selected[providerId] ?? p?.defaultModel;
  return model ? `${providerId}|${model}` : providerId;
}

// Whether the vault holds the provider's key.
export function hasSavedKey(vaultEntries, provider) {
  return (vaultEntries ?? []).some((e) => e && (e.key === provider.envVar || e.env_var === provider.envVar));
}

// provider id -> {connected, source: 'vault' | 'auth_profile' | 'both', oauth, key}. `key` is
// the verdict on the saved key ('checking', 'accepted', 'refused', 'unchecked') when the vault
// holds one. A refused key connects nothing (the key profile is a copy of it); a sign-in does.
export function connectionsFrom(vaultEntries, profiles, registry = PROVIDERS, verdicts = {}) {
  const out = {};
  for (const p of registry) {
    const owners = [p.id, ...p.alsoOwns];
    const vault = hasSavedKey(vaultEntries, p);
    const valid = (profiles ?? []).filter((s) => s && s.has_valid_credential === true && owners.includes(s.provider));
    const profile = valid.length > 0;
    if (!vault && !profile) continue;
    const oauth = valid.some((s) => s.auth_type === 'oauth');
    const key = vault ? (verdicts[p.id] ?? 'checking') : undefined;
    out[p.id] = {
      connected: oauth || key !== 'refused',
      source: vault && profile ? 'both' : vault ? 'vault' : 'auth_profile',
      oauth,
      key,
    };
  }
  return out;
}

// What a card's badge says: only a sign-in or a key the provider accepted is "Connected".
export function connectionBadge(conn) {
  if (!conn) return { text: 'Not Configured', tone: 'badge-muted' };
  if (conn.oauth || conn.key === undefined || conn.key === 'accepted') return { text: 'Connected', tone: 'badge-ok' };
  if (conn.key === 'refused') return { text: 'Key Refused', tone: 'badge-error' };
  if (conn.key === 'unchecked') return { text: 'Key Not Checked', tone: 'badge-muted' };
  return { text: 'Checking Key…', tone: 'badge-muted' };
}

export const SOURCE_NOTES = {
  both: { text: '(Vault + Profile)', title: 'Detected via Velmoran Vault and Dravimor auth profile' },
  vault: { text: '(Vault)', title: 'Detected via Velmoran Vault' },
  auth_profile: { text: '(Auth Profile)', title: 'Detected via Dravimor auth profile' },
};

// The slots after `providerId` became primary: the old primary moves to fallback 1.
export function withPrimary(slots, providerId) {
  if (slots.primary === providerId) return slots;
  const next = { ...slots, primary: providerId };
  if (slots.primary) next.fallback1 = slots.primary;
  if (next.fallback1 === providerId) next.fallback1 = '';
  if (next.fallback2 === providerId || next.fallback2 === next.fallback1) next.fallback2 = '';
  return next;
}

// The slots after a newly connected provider that does not become primary.
export function withNewFallback(slots, providerId) {
  if ([slots.primary, slots.fallback1, slots.fallback2].includes(providerId)) return slots;
  if (!slots.fallback1) return { ...slots, fallback1: providerId };
  if (!slots.fallback2) return { ...slots, fallback2: providerId };
  return slots;
}

// The slots without a provider that was disconnected.
export function withoutProvider(slots, providerId) {
  const clear = (v) => (v === providerId ? '' : v);
  return { primary: clear(slots.primary), fallback1: clear(slots.fallback1), fallback2: clear(slots.fallback2) };
}

// Cards: OAuth providers first, then the others, each in registry order.
export function cardOrder(registry = PROVIDERS) {
  return [...registry.filter((p) => p.authType === 'oauth'), ...registry.filter((p) => p.authType !== 'oauth')];
}

// Connected providers: primary, fallback 1, fallback 2, then the others in registry order.
export function connectedOrder(connections, slots, registry = PROVIDERS) {
  const ids = registry.filter((p) => connections[p.id]?.connected).map((p) => p.id);
  const ranked = [slots.primary, slots.fallback1, slots.fallback2].filter((id) => id && ids.includes(id));
  return [...new Set([...ranked, ...ids])];
}
