import { Models } from '../features/models/Models.jsx';
import { ActivityLogs } from '../features/activity-logs/ActivityLogs.jsx';
import { BackupContinuity } from '../features/backup/BackupContinuity.jsx';
import { Channels } from '../features/channels/Channels.jsx';
import { Dashboard } from '../features/dashboard/Dashboard.jsx';
import { Diagnostics } from '../features/diagnostics/Diagnostics.jsx';
import { FolderAccess } from '../features/folder-access/FolderAccess.jsx';
import { InspectorPanel } from '../features/inspector/InspectorPanel.jsx';
import { Legal } from '../features/legal/Legal.jsx';
import { MemoryScreen } from '../features/memory/MemoryScreen.jsx';
import { Permissions } from '../features/permissions/Permissions.jsx';
import { Presets } from '../features/presets/Presets.jsx';
import { RemindersScreen } from '../features/reminders/RemindersScreen.jsx';
import { SecretsVault } from '../features/secrets-vault/SecretsVault.jsx';
import { SecurityAudit } from '../features/security-audit/SecurityAudit.jsx';
import { ServicesUpdates } from '../features/services/ServicesUpdates.jsx';

// The main window's screens in sidebar order; a new screen is added here and nowhere else.
// `render` draws it from the window's state and actions; a screen without one shows only its
// title (those still to come). The last four sit in the folded Advanced group.
export const SCREENS = [
  { id: 'chat', label: 'Chat', icon: '💬' },
  {
    id: 'dashboard',
    label: 'Dashboard',
    icon: '⬡',
    render: (state, actions) => (
      <Dashboard
        pendingPromptCount={state.pendingCount}
        expiredPromptCount={state.expiredCount}
        onViewPrompts={actions.openApprovals}
        pluginHookFailed={state.pluginHookFailed}
        onRestartVelmoran={actions.restartService}
      />
    ),
  },
  { id: 'presets', label: 'Presets', icon: '⚙', render: () => <Presets /> },
  { id: 'folders', label: 'Folder Access', icon: '📁', render: () => <FolderAccess /> },
  {
    id: 'permissions',
    label: 'Tools & Permissions',
    icon: '🔒',
    render: () => (
      <>
        <Permissions />
        <InspectorPanel />
      </>
    ),
  },
  { id: 'logs', label: 'Activity Logs', icon: '📋', render: () => <ActivityLogs /> },
  { id: 'secrets', label: 'Secrets Vault', icon: '🔑', render: () => <SecretsVault /> },
  { id: 'security-audit', label: 'Security Audit', icon: '🛡', render: () => <SecurityAudit /> },
  { id: 'models', label: 'Models', icon: '⊞', render: () => <Models /> },
  { id: 'channels', label: 'Channels', icon: '⊡', render: () => <Channels /> },
  { id: 'memory', label: 'Memory', icon: '⚒', render: () => <MemoryScreen /> },
  { id: 'reminders', label: 'Reminders', icon: '⏰', render: () => <RemindersScreen /> },
  {
    id: 'services',
    label: 'Services & Updates',
    icon: '▶',
    advanced: true,
    render: (state, actions) => (
      <ServicesUpdates
        serviceUp={state.serviceUp}
        supervision={state.supervision}
        recheckService={actions.recheckService}
        setServiceState={actions.setServiceState}
      />
    ),
  },
  { id: 'diagnostics', label: 'Diagnostics', icon: '⚕', advanced: true, render: () => <Diagnostics /> },
  {
    id: 'identity',
    label: 'Backup',
    title: 'Backup & Continuity',
    icon: '♾',
    advanced: true,
    render: () => <BackupContinuity />,
  },
  {
    id: 'legal',
    label: 'Legal',
    icon: '§',
    advanced: true,
    render: (state, actions) => <Legal onRemovalStarted={actions.removalStarted} />,
  },
];
