import { lazy } from 'react';
// The screens' styles stay in the first load, in their order: some rules reach beyond their
// own screen, and the look must not change with which screens were visited.
import '../features/approvals/promptCard.css';
import '../features/approvals/pendingApprovals.css';
import '../features/models/models.css';
import '../features/activity-logs/activityLogs.css';
import '../features/backup/backup.css';
import '../features/backup/backup-flow.css';
import '../features/channels/channels.css';
import '../features/diagnostics/diagnostics.css';
import '../shared/ruleScreens.css';
import '../features/inspector/inspector.css';
import '../features/setup/setup.css';
import '../features/memory/memory.css';
import '../features/permissions/permissions.css';
import '../features/presets/presets.css';
import '../features/reminders/reminders.css';
import '../features/secrets-vault/secrets.css';
import '../features/security-audit/securityAudit.css';
import '../features/services/services.css';

// Only Chat, the screen shown first, is in the page's first script; each other screen loads
// when first visited, so a page made again starts sooner.
const later = (load, name) => lazy(() => load().then((module) => ({ default: module[name] })));
const Models = later(() => import('../features/models/Models.jsx'), 'Models');
const ActivityLogs = later(() => import('../features/activity-logs/ActivityLogs.jsx'), 'ActivityLogs');
const BackupContinuity = later(() => import('../features/backup/BackupContinuity.jsx'), 'BackupContinuity');
const Channels = later(() => import('../features/channels/Channels.jsx'), 'Channels');
const Dashboard = later(() => import('../features/dashboard/Dashboard.jsx'), 'Dashboard');
const Diagnostics = later(() => import('../features/diagnostics/Diagnostics.jsx'), 'Diagnostics');
const FolderAccess = later(() => import('../features/folder-access/FolderAccess.jsx'), 'FolderAccess');
const InspectorPanel = later(() => import('../features/inspector/InspectorPanel.jsx'), 'InspectorPanel');
const Legal = later(() => import('../features/legal/Legal.jsx'), 'Legal');
const MemoryScreen = later(() => import('../features/memory/MemoryScreen.jsx'), 'MemoryScreen');
const Permissions = later(() => import('../features/permissions/Permissions.jsx'), 'Permissions');
const Presets = later(() => import('../features/presets/Presets.jsx'), 'Presets');
const RemindersScreen = later(() => import('../features/reminders/RemindersScreen.jsx'), 'RemindersScreen');
const SecretsVault = later(() => import('../features/secrets-vault/SecretsVault.jsx'), 'SecretsVault');
const SecurityAudit = later(() => import('../features/security-audit/SecurityAudit.jsx'), 'SecurityAudit');
const ServicesUpdates = later(() => import('../features/services/ServicesUpdates.jsx'), 'ServicesUpdates');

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
        gatewayExit={state.gatewayExit}
        onDismissGatewayExit={actions.dismissGatewayExit}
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
