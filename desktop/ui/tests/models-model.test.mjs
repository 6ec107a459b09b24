import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  connectionBadge,
  connectionsFrom,
  parsePriority,
  priorityValue,
  slotsFromPriority,
  withNewFallback,
  withPrimary,
  withoutProvider,
} from '../features/models/modelsModel.js';
import { PROVIDERS, mergeRegistry, providerOfModel } from '../features/models/providerRegistry.js';

test('stored priority fills the slots and the models, and is sent back the same', () => {
  const priority = parsePriority(
    JSON.stringify({ primary: 'anthropic/claude-opus-4-7', fallbacks: ['google/gemini-2.5-flash', 'openai-codex/gpt-5.4'] }),
  );
  const { slots, selected } = slotsFromPriority(priority);
  assert.deepEqual(slots, { primary: 'anthropic', fallback1: 'google', fallback2: 'openai-codex' });
  const all = { ...Object.fromEntries(PROVIDERS.map((p) => [p.id, p.defaultModel])), ...selected };
  assert.deepEqual(
    [slots.primary, slots.fallback1, slots.fallback2].map((id) => priorityValue(id, all)),
    ['anthropic|anthropic/claude-opus-4-7', 'google|google/gemini-2.5-flash', 'openai-codex|openai-codex/gpt-5.4'],
  );
  assert.equal(priorityValue('', all), '');
});

test('connections come from the vault and from valid auth profiles', () => {
  const profile = [{ provider: 'anthropic', auth_type: 'api_key', has_valid_credential: true }];
  assert.deepEqual(connectionsFrom([], profile).anthropic, { connected: true, source: 'auth_profile', oauth: false, key: undefined });
  assert.deepEqual(connectionsFrom([{ key: 'ANTHROPIC_API_KEY' }], profile).anthropic, {
    connected: true,
    source: 'both',
    oauth: false,
    key: 'checking',
  });
  assert.equal(connectionsFrom([{ key: 'OPENAI_API_KEY' }], [])['openai-codex'].source, 'vault');
  assert.equal(connectionsFrom([], [{ provider: 'google', has_valid_credential: false }]).google, undefined);
});

// "Connected" only with evidence: a sign-in, or a saved key the provider accepted.
test('a saved key is connected only once the provider took it; a sign-in outlasts a refused key', () => {
  const keyProfile = { provider: 'anthropic', auth_type: 'api_key', has_valid_credential: true };
  const oauth = { provider: 'openai-codex', auth_type: 'oauth', has_valid_credential: true };
  const cases = [
    { name: 'key being checked', vault: ['ANTHROPIC_API_KEY'], profiles: [keyProfile], id: 'anthropic', verdict: undefined, connected: true, badge: 'Checking Key…' },
    { name: 'key accepted', vault: ['ANTHROPIC_API_KEY'], profiles: [keyProfile], id: 'anthropic', verdict: 'accepted', connected: true, badge: 'Connected' },
    { name: 'key refused, its profile a copy', vault: ['ANTHROPIC_API_KEY'], profiles: [keyProfile], id: 'anthropic', verdict: 'refused', connected: false, badge: 'Key Refused' },
    { name: 'key not checkable', vault: ['GOOGLE_API_KEY'], profiles: [], id: 'google', verdict: 'unchecked', connected: true, badge: 'Key Not Checked' },
    { name: 'refused key beside a sign-in', vault: ['OPENAI_API_KEY'], profiles: [oauth], id: 'openai-codex', verdict: 'refused', connected: true, badge: 'Connected' },
    { name: 'nothing saved', vault: [], profiles: [], id: 'google', verdict: undefined, connected: undefined, badge: 'Not Configured' },
  ];
  for (const c of cases) {
    const verdicts = c.verdict ? { [c.id]: c.verdict } : {};
    const conn = connectionsFrom(c.vault.map((key) => ({ key })), c.profiles, undefined, verdicts)[c.id];
    assert.equal(conn?.connected, c.connected, c.name);
    assert.equal(connectionBadge(conn).text, c.badge, c.name);
  }
});

test('fetched models follow the built-in ones; an OpenAI key lists under the OpenAI card', () => {
  const merged = mergeRegistry({
    anthropic: [
      { id: 'claude-opus-4-7', name: 'dup', fullId: 'anthropic/claude-opus-4-7' },
      { id: 'claude-new', name: 'Claude New', fullId: 'anthropic/claude-new' },
    ],
    openai: [{ id: 'gpt-4.1', name: 'gpt-4.1', fullId: 'openai/gpt-4.1' }],
  });
  const anthropic = merged.find((p) => p.id === 'anthropic').models.map((m) => m.label);
  assert.deepEqual(anthropic, ['Claude Opus 4.7', 'Claude Opus 4.6', 'Claude Sonnet 4.6', 'Claude Haiku 4.5', 'Claude New']);
  assert.ok(merged.find((p) => p.id === 'openai-codex').models.some((m) => m.fullId === 'openai/gpt-4.1'));
  assert.equal(providerOfModel('openai/gpt-4o').id, 'openai-codex');
  assert.equal(providerOfModel('mistral/x'), undefined);
});

test('slot changes: a new primary pushes the old one to fallback 1; disconnect empties slots', () => {
  const slots = { primary: 'anthropic', fallback1: 'google', fallback2: 'openai-codex' };
  assert.deepEqual(withPrimary(slots, 'google'), { primary: 'google', fallback1: 'anthropic', fallback2: 'openai-codex' });
  assert.deepEqual(withNewFallback({ primary: 'anthropic', fallback1: '', fallback2: '' }, 'google'), {
    primary: 'anthropic',
    fallback1: 'google',
    fallback2: '',
  });
  assert.deepEqual(withoutProvider(slots, 'google'), { primary: 'anthropic', fallback1: '', fallback2: 'openai-codex' });
});
