// The main window's screens in sidebar order. The last four sit in the folded Advanced group.
export const SCREENS = [
  { id: 'chat', label: 'Chat', icon: '💬' },
  { id: 'dashboard', label: 'Dashboard', icon: '⬡' },
  { id: 'presets', label: 'Presets', icon: '⚙' },
  { id: 'folders', label: 'Folder Access', icon: '📁' },
  { id: 'permissions', label: 'Tools & Permissions', icon: '🔒' },
  { id: 'logs', label: 'Activity Logs', icon: '📋' },
  { id: 'secrets', label: 'Secrets Vault', icon: '🔑' },
  { id: 'security-audit', label: 'Security Audit', icon: '🛡' },
  { id: 'models', label: 'Models', icon: '⊞' },
  { id: 'channels', label: 'Channels', icon: '⊡' },
  { id: 'memory', label: 'Memory', icon: '⚒' },
  { id: 'reminders', label: 'Reminders', icon: '⏰' },
  { id: 'services', label: 'Services & Updates', icon: '▶', advanced: true },
  { id: 'diagnostics', label: 'Diagnostics', icon: '⚕', advanced: true },
  { id: 'identity', label: 'Backup', title: 'Backup & Continuity', icon: '♾', advanced: true },
  { id: 'legal', label: 'Legal', icon: '§', advanced: true },
];

// The title a screen shows at its top.
export function screenTitle(id) {
  const screen = SCREENS.find((s) => s.id === id);
  return screen?.title ?? screen?.label ?? id;
}
