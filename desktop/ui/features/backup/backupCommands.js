import { invoke, openDialog, saveDialog } from '../../shell/bridge.js';

// The Backup screen's native commands and file dialogs.
export const backupCommands = {
  defaultDir: () => invoke('get_identity_export_default_dir'),
  saveDialog: (options) => saveDialog(options),
  openDialog: (options) => openDialog(options),
  scope: () => invoke('list_immortality_optional_folders'),
  exportImmortality: (targetDir, extraFolders) =>
    invoke('export_immortality_package', { targetDir, extraFolders: extraFolders ?? [] }),
  validateImmortality: (zipPath) => invoke('validate_immortality_package', { zipPath }),
  importImmortality: (zipPath, conflictMode) => invoke('import_immortality_package', { zipPath, conflictMode }),
  exportIdentity: (targetDir, confirmText) => invoke('export_identity_package', { targetDir, confirmText }),
  validateIdentity: (zipPath) => invoke('validate_identity_package', { zipPath }),
  importIdentity: (zipPath, conflictMode) => invoke('import_identity_package', { zipPath, conflictMode }),
};
