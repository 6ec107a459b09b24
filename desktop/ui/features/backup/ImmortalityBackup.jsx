import { useEffect, useState } from 'react';
import { BackupFlowView } from './BackupFlowView.jsx';
import { useBackupFlow } from './useBackupFlow.js';
import { backupCommands } from './backupCommands.js';

const immortalityOps = {
  defaultDir: backupCommands.defaultDir,
  saveDialog: backupCommands.saveDialog,
  openDialog: backupCommands.openDialog,
  exportPackage: (targetDir, extras) => backupCommands.exportImmortality(targetDir, extras),
  validate: backupCommands.validateImmortality,
  restore: backupCommands.importImmortality,
};

// The agent's personality and memory files, with the workspace folders the user ticks.
export function ImmortalityBackup() {
  const flow = useBackupFlow('immortality', immortalityOps);
  const [scope, setScope] = useState(null);
  const [extras, setExtras] = useState([]);

  useEffect(() => {
    let alive = true;
    backupCommands
      .scope()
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
