// What the app has seen of the providers' credentials: keys in the vault, the agent's auth
// profiles and each provider's answer about its saved key. The Models screen's badges and
// Chat's status read the same evidence.
import { checkProviderKey, listAuthProfiles, listVaultEntries } from '../../native/commands.js';
import { errorText } from '../../native/errors.js';
import { connectionBadge, connectionsFrom, hasSavedKey } from './modelsModel.js';

// A failing command counts as an empty list.
export async function credentialSources() {
  const [vault, profiles] = await Promise.all([listVaultEntries().catch(() => []), listAuthProfiles().catch(() => [])]);
  return { vault, profiles };
}

// {verdict, detail}: the provider's answer about the key the vault holds for it.
export function savedKeyVerdict(providerId) {
  return checkProviderKey({ providerId, key: '' })
    .then((answer) => ({ verdict: answer?.verdict ?? 'unchecked', detail: answer?.detail ?? '' }))
    .catch((err) => ({ verdict: 'unchecked', detail: errorText(err) }));
}

// The Models screen's badge text for one provider, its saved key asked about now.
export async function providerBadge(provider) {
  const sources = await credentialSources();
  const verdicts = hasSavedKey(sources.vault, provider) ? { [provider.id]: (await savedKeyVerdict(provider.id)).verdict } : {};
  return connectionBadge(connectionsFrom(sources.vault, sources.profiles, [provider], verdicts)[provider.id]).text;
}
