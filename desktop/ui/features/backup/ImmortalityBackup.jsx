import { useEffect, useState } from 'react';
import { BackupFlowView } from './BackupFlowView.jsx';
import { useBackupFlow } from './useBackupFlow.js';
import {
  exportImmortalityPackage,
  getIdentityExportDefaultDir,
  importImmortalityPackage,
  listImmortalityOptionalFolders,
  validateImmortalityPackage,
} from '../../native/commands.js';
import { offerDownload, openDialog, saveDialog, transport } from '../../native/bridge.js';

const immortalityOps = {
  defaultDir: () => getIdentityExportDefaultDir(),
  saveDialog,
  offerDownload,
  canDownload: () => transport() === 'http',
  openDialog,
  exportPackage: (targetDir, extras) => exportImmortalityPackage({ targetDir, extraFolders: extras ?? [] }),
  validate: (zipPath) => validateImmortalityPackage({ zipPath }),
  restore: (zipPath, conflictMode) => importImmortalityPackage({ zipPath, conflictMode }),
};

// The agent's personality and memory files, with the workspace folders the user ticks.
export function ImmortalityBackup() {
  const flow = useBackupFlow('immortality', immortalityOps);
  const [scope, setScope] = useState(null);
  const [extras, setExtras] = useState([]);

  useEffect(() => {
    let alive = true;
    listImmortalityOptionalFolders()
      .then((s) => alive && setScope(s))
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, []);

  const toggleExtra = (name) =>
    setExtras((list) => (list.includes(name) ? list.filter((n) => n !== name) : [...list, name]));

  return (
    <BackupFlowView
      flow={flow}
      scope={scope}
      extras={extras}
      toggleExtra={toggleExtra}
      onExport={() => flow.startExport(extras)}
    />
  );
}
