// The Memory screen's fixed tables and its pure helpers.

export const CATEGORIES = [
  { value: 'people', label: 'People' },
  { value: 'projects', label: 'Projects' },
  { value: 'topics', label: 'Topics' },
  { value: 'decisions', label: 'Decisions' },
  { value: 'notes', label: 'Notes' },
];

export const FILTERS = [{ value: '', label: 'All' }, ...CATEGORIES];

export const SOURCES = [
  { value: 'user', label: 'You (manual)' },
  { value: 'chat', label: 'Captured from chat' },
  { value: 'agent', label: 'Saved by assistant' },
  { value: 'import', label: 'Imported' },
];

export const categoryLabel = (value) => CATEGORIES.find((c) => c.value === value)?.label ?? value;
export const sourceLabel = (value) => SOURCES.find((s) => s.value === value)?.label ?? value;

// "a, , b ,c," -> ['a', 'b', 'c']
export function parseTags(text) {
  return String(text ?? '')
    .split(',')
    .map((t) => t.trim())
    .filter((t) => t.length > 0);
}

export const emptyDraft = () => ({
  id: null,
  category: 'notes',
  title: '',
  content: '',
  source: 'user',
  sourceRef: '',
  tags: '',
});

export const draftOf = (item) => ({
  id: item.id,
  category: item.category,
  title: item.title,
  content: item.content,
  source: item.source,
  sourceRef: item.source_ref ?? '',
  tags: (item.tags ?? []).join(', '),
});

export const canSave = (draft) => draft.title.trim() !== '' && draft.content.trim() !== '';

// The arguments of memory_save for a draft.
export function saveArgs(draft) {
  const tags = parseTags(draft.tags);
  const args = {
    category: draft.category,
    title: draft.title.trim(),
    content: draft.content.trim(),
    source: draft.source || 'user',
    sourceRef: draft.sourceRef.trim() === '' ? null : draft.sourceRef.trim(),
    tags: tags.length === 0 ? null : tags,
  };
  if (draft.id) args.id = draft.id;
  return args;
}

// The list call's arguments: null for a filter that is not set.
export const listArgs = (category, search) => ({
  category: category === '' ? null : category,
  search: search === '' ? null : search,
  limit: 200,
  offset: 0,
});

export function formatDate(text) {
  if (!text) return '';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  try {
    const day = d.toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
    const time = d.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
    return `${day} ${time}`;
  } catch {
    return text;
  }
}

export const countText = (n) => `${n} ${n === 1 ? 'item' : 'items'}`;

export const importNotice = (n) =>
  n > 0
    ? `Brought in ${n} ${n === 1 ? 'memory' : 'memories'} your assistant saved for you.`
    : 'Nothing new from your assistant right now.';

// Why nothing came in when the inbox could not be read.
export const importProblemText = (problem) =>
  `Nothing came in from your assistant: its memory inbox could not be read (${String(problem).replace(
    /^Failed to read inbox: /,
    '',
  )}).`;
