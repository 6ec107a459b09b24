// Prompts that left the pending list unanswered, kept for the pending approvals view.
export const EXPIRED_PROMPTS_KEY = 'velmoran-expired-prompts';

export function loadExpiredPrompts() {
  try {
    const list = JSON.parse(localStorage.getItem(EXPIRED_PROMPTS_KEY) ?? '[]');
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

export function saveExpiredPrompts(list) {
  localStorage.setItem(EXPIRED_PROMPTS_KEY, JSON.stringify(list));
}

// The service drops a prompt from the pending list when it is answered or when its expiry
// time passes; one gone before that time was answered, in whichever window.
export function leftBeforeExpiry(prompt, now = new Date()) {
  return Date.parse(prompt?.expires_at) > now.getTime();
}

// Records every known prompt that is neither listed any more nor known as answered. Returns
// whether any vanished. `known` (id -> prompt) and `decided` (ids) are updated in place.
export function reconcilePrompts(listed, known, decided, now = new Date()) {
  for (const prompt of listed) known.set(prompt.id, prompt);
  const listedIds = new Set(listed.map((p) => p.id));
  const expired = loadExpiredPrompts();
  let vanished = false;
  for (const [id, prompt] of [...known]) {
    if (listedIds.has(id) || decided.has(id)) continue;
    if (leftBeforeExpiry(prompt, now)) {
      known.delete(id);
      continue;
    }
    vanished = true;
    if (!expired.some((e) => e.id === id)) expired.push({ ...prompt, expired_at: now.toISOString() });
    known.delete(id);
  }
  for (const id of decided) known.delete(id);
  if (vanished) saveExpiredPrompts(expired);
  return { vanished, expiredCount: expired.length };
}
