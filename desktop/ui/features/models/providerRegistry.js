// The model providers the product offers, with their built-in models. The Models screen and
// the Chat screen's model choice both read it.

function models(provider, list) {
  return list.map(([id, label]) => ({ id, label, fullId: `${provider}/${id}` }));
}

export const PROVIDERS = [
  {
    id: 'openai-codex',
    name: 'OpenAI (ChatGPT Plus)',
    authType: 'oauth',
    defaultModel: 'openai-codex/gpt-5.3-codex',
    envVar: 'OPENAI_API_KEY',
    // An OpenAI API key reaches the "openai" provider; its models belong to this card too.
    alsoOwns: ['openai'],
    models: models('openai-codex', [
      ['gpt-5.4', 'GPT-5.4 (OAuth)'],
      ['gpt-5.4-mini', 'GPT-5.4 Mini (OAuth)'],
      ['gpt-5.3-codex', 'GPT-5.3 Codex (OAuth)'],
      ['gpt-5.2-codex', 'GPT-5.2 Codex (OAuth)'],
    ]).concat(
      models('openai', [
        ['gpt-4o', 'GPT-4o (API)'],
        ['gpt-4o-mini', 'GPT-4o Mini (API)'],
      ]),
    ),
  },
  {
    id: 'anthropic',
    name: 'Anthropic (Claude)',
    authType: 'api-key',
    defaultModel: 'anthropic/claude-sonnet-4-6',
    envVar: 'ANTHROPIC_API_KEY',
    alsoOwns: [],
    models: models('anthropic', [
      ['claude-opus-4-7', 'Claude Opus 4.7'],
      ['claude-opus-4-6', 'Claude Opus 4.6'],
      ['claude-sonnet-4-6', 'Claude Sonnet 4.6'],
      ['claude-haiku-4-5-20251001', 'Claude Haiku 4.5'],
    ]),
  },
  {
    id: 'google',
    name: 'Google (Gemini)',
    authType: 'api-key',
    defaultModel: 'google/gemini-2.5-flash',
    envVar: 'GOOGLE_API_KEY',
    alsoOwns: [],
    models: models('google', [
      ['gemini-2.5-flash', 'Gemini 2.5 Flash (free)'],
      ['gemini-2.0-flash', 'Gemini 2.0 Flash'],
    ]),
  },
];

// The provider part of a full model id ("anthropic/claude-x" -> "anthropic").
export function providerPart(fullId) {
  const at = String(fullId ?? '').indexOf('/');
  return at > 0 ? fullId.slice(0, at) : '';
}

// The registry provider a full model id belongs to, or undefined.
export function providerOfModel(fullId, registry = PROVIDERS) {
  const part = providerPart(fullId);
  if (!part) return undefined;
  return registry.find((p) => p.id === part || p.alsoOwns.includes(part));
}

// The registry with the fetched lists ({provider: [{id, name, fullId}]}) appended to the
// providers they belong to, models already listed kept once.
export function mergeRegistry(fetched, registry = PROVIDERS) {
  return registry.map((p) => {
    const known = new Set(p.models.map((m) => m.fullId));
    const extra = [];
    for (const key of [p.id, ...p.alsoOwns]) {
      const list = fetched?.[key];
      if (!Array.isArray(list)) continue;
      for (const m of list) {
        if (!m || typeof m.fullId !== 'string' || known.has(m.fullId)) continue;
        known.add(m.fullId);
        extra.push({ id: m.id, label: typeof m.name === 'string' && m.name ? m.name : m.id, fullId: m.fullId });
      }
    }
    return extra.length ? { ...p, models: [...p.models, ...extra] } : p;
  });
}

// The label of a full model id in the registry, else the id without its provider part.
export function modelLabel(fullId, registry = PROVIDERS) {
  for (const p of registry) {
    const m = p.models.find((x) => x.fullId === fullId);
    if (m) return m.label;
  }
  const part = providerPart(fullId);
  return part ? fullId.slice(part.length + 1) : fullId;
}
