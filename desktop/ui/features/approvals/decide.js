// Sends one decision. "Always Deny" also stores the deny rule once the decision went through,
// so the promise of the button holds; its failure comes back as `ruleError`.
import { createRule, decidePrompt } from '../../native/api.js';
import { alwaysDenyRule } from './promptText.js';

export function errorMessage(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// Resolves {ruleError} (null when there was none); rejects when the decision itself failed.
export async function sendDecision(prompt, choice) {
  await decidePrompt(prompt.id, choice.decision, choice.scope);
  if (choice.key !== 'always_deny') return { ruleError: null };
  try {
    await createRule(alwaysDenyRule(prompt));
    return { ruleError: null };
  } catch (err) {
    return { ruleError: `Denied, but the deny rule could not be saved: ${errorMessage(err)}` };
  }
}
