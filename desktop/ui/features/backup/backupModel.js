// The Backup screen's texts per flow and its pure helpers.

export const FLOW_TEXTS = {
  immortality: {
    title: 'Immortality Backup',
    accent: 'var(--green, #22c55e)',
    exportButton: 'Save Who I Am',
    importButton: 'Restore Who I Am',
    description:
      'Preserve everything that makes your AI who it is — personality, memories, soul, and identity. This is the essence that carries over between installs, resets, or machines.',
    saves:
      'Personality (IDENTITY.md), soul (SOUL.md), user profile (USER.md), memories (MEMORY.md + memory/), and tools (TOOLS.md if present)',
    whenToUse: 'Before a reinstall, moving to a new machine, or any time you want to make sure your AI survives',
    exporting: 'Gathering personality and memory files...',
    exportDone: 'Your immortality backup has been saved. This file contains who your AI is.',
    importing: 'Restoring personality and memories — a safety copy is being made first...',
    importDone: 'Personality and memories have been restored. Restart Velmoran to complete.',
    filter: 'Immortality Backup',
    defaultName: 'dravimor-immortality.zip',
  },
  system: {
    title: 'Velmoran System Backup',
    accent: 'var(--blue, #3b82f6)',
    exportButton: 'Save System State',
    importButton: 'Restore System State',
    description:
      "Save your Velmoran's operational state — app configuration, the permissions database, your saved memories and setup markers. This is an advanced backup that may contain sensitive configuration. It does NOT include your assistant's personality or workspace files (use Immortality for that).",
    saves:
      'App config with the service access token (config.json), the policy database (velmoran.db), your memories (memory.db), setup markers (eula_accepted, setup_complete), model priority, install metadata',
    whenToUse: 'After troubleshooting, before a major update, or to clone your Velmoran setup (advanced users)',
    exporting: 'Packaging system configuration...',
    exportDone: 'Your system backup has been saved. This file may contain sensitive data — store it securely.',
    importing: 'Applying system backup — a safety copy is being made first...',
    importDone: 'System state has been restored. Restart Velmoran for all changes to take effect.',
    filter: 'System Backup',
    defaultName: 'dravimor-velmoran-system.zip',
  },
};

export function formatSize(bytes) {
  const n = Number(bytes ?? 0);
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1048576).toFixed(2)} MB`;
}

export function formatWhen(text) {
  if (!text) return '';
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString();
}

// The folder part of a chosen path: the package always takes its own time-stamped name.
export function folderOf(path) {
  const s = String(path);
  const cut = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
  return cut <= 0 ? s.slice(0, Math.max(cut, 0) + 1) : s.slice(0, cut);
}

export const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

// A restore's errors from the programs started again on the restored files (not from the files).
const RESTART_ERROR = /^(Velmoran service|Dravimor gateway): /;

// The banner of a restore with errors: whether files failed, or only a restart after them.
export function restoreErrorNotice(errors) {
  if (errors.some((e) => !RESTART_ERROR.test(e))) {
    return 'Some files could not be restored. Your previous files are safe in the backup directory shown below.';
  }
  return 'The files were restored, but Quenmarle could not start everything again on them: see the errors below.';
}

// The heading over what an export left out.
export const leftOutTitle = (n) => `${n === 1 ? 'One item was' : `${n} items were`} left out of this backup:`;
