import { useRef, useState } from 'react';
import { useAlive } from '../../hooks/useAlive.js';
import { errorText } from '../../native/errors.js';
import { FLOW_TEXTS, folderOf } from './backupModel.js';

const IDLE = {
  phase: 'idle',
  error: '',
  exportResult: null,
  validation: null,
  importResult: null,
  zipPath: '',
  awaitingDownload: false,
};

// One package flow (immortality or system): its phase and results. `ops` holds the native
// calls: defaultDir, saveDialog, openDialog, exportPackage(targetDir), validate(zipPath),
// restore(zipPath, conflictMode). Each operation is bound to the run it started in, so an
// answer that arrives after a reset never lands on the screen.
export function useBackupFlow(kind, ops) {
  const [state, setState] = useState(IDLE);
  const [conflictMode, setConflictMode] = useState('keep_backup');
  const run = useRef(0);
  const alive = useAlive();
  const texts = FLOW_TEXTS[kind];

  const current = (mine) => alive.current && mine === run.current;
  const patch = (mine, changes) => current(mine) && setState((s) => ({ ...s, ...changes }));
  const fail = (mine, err) => patch(mine, { phase: 'error', error: errorText(err) });

  const reset = () => {
    run.current += 1;
    setState(IDLE);
  };

  const startExport = async (extraArgs) => {
    const mine = ++run.current;
    setState((s) => ({ ...s, error: '' }));
    try {
      const dir = await ops.defaultDir();
      const chosen = await ops.saveDialog({
        defaultPath: `${dir}/${texts.defaultName}`,
        filters: [{ name: texts.filter, extensions: ['zip'] }],
      });
      if (!chosen || !current(mine)) return;
      patch(mine, { phase: 'exporting' });
      const result = await ops.exportPackage(folderOf(chosen), extraArgs);
      // What the backup leaves out is shown before a browser downloads it.
      if (ops.canDownload?.() && (result?.left_out ?? []).length > 0) {
        patch(mine, { phase: 'exported', exportResult: result, awaitingDownload: true });
        return;
      }
      // In a browser tab the package goes on as a download.
      const downloaded = ops.offerDownload ? await ops.offerDownload(result?.path).catch(() => null) : null;
      patch(mine, { phase: 'exported', exportResult: downloaded ? { ...result, downloaded } : result });
    } catch (err) {
      fail(mine, err);
    }
  };

  // The download held back until the user has seen what the backup leaves out.
  const download = async (exported) => {
    const mine = run.current;
    try {
      const downloaded = await ops.offerDownload(exported?.path);
      patch(mine, { awaitingDownload: false, error: '', exportResult: downloaded ? { ...exported, downloaded } : exported });
    } catch (err) {
      // The button stays, so the user can try again.
      patch(mine, { error: `The backup is saved, but its download did not start: ${errorText(err)}` });
    }
  };

  const choosePackage = async () => {
    const mine = ++run.current;
    setState((s) => ({ ...s, error: '', validation: null, importResult: null }));
    try {
      const dir = await ops.defaultDir();
      const chosen = await ops.openDialog({
        defaultPath: dir,
        filters: [{ name: texts.filter, extensions: ['zip'] }],
        multiple: false,
        directory: false,
      });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (!path || !current(mine)) return;
      patch(mine, { phase: 'selecting', zipPath: path });
      const validation = await ops.validate(path);
      patch(mine, { phase: 'previewing', validation });
    } catch (err) {
      fail(mine, err);
    }
  };

  // Restores the package that was previewed: the path is taken from the state the preview
  // was drawn from, not from anything chosen later.
  const restore = async (previewed) => {
    if (!previewed.zipPath) return;
    const mine = ++run.current;
    patch(mine, { phase: 'importing', error: '' });
    try {
      const result = await ops.restore(previewed.zipPath, conflictMode);
      patch(mine, { phase: 'imported', importResult: result });
    } catch (err) {
      fail(mine, err);
    }
  };

  return {
    kind,
    texts,
    state,
    conflictMode,
    setConflictMode,
    startExport,
    download,
    choosePackage,
    restore,
    reset,
    setState,
  };
}
