import { Suspense, lazy, useEffect, useMemo, useRef, useState } from 'react';
import { configureServiceClient, getStatus, insideDesktopShell, listPendingPrompts } from '../native/api.js';
import { loadExpiredPrompts } from '../features/approvals/expiredPrompts.js';
import { Frame } from './Frame.jsx';
import { useReadyWatch } from './useReadyWatch.js';
import { errorText } from '../native/errors.js';
import { DEFAULT_SERVICE_URL, LOG, makeWindowOps, sleep } from './windowOps.js';
import { TitleBar } from './TitleBar.jsx';
import { useKeptState } from '../native/keptState.js';
import { SCREENS } from './screens.jsx';
import { EULA_VERSION } from '../features/legal/legalTexts.js';
import {
  clearUpdateStatusFile,
  getAdvancedMode,
  getGatewayToken,
  getSetupStatus,
  getUpdateStatusFile,
  getVelmoranConfig,
  launchService,
  retryPendingUpdate,
  stopService,
} from '../native/commands.js';

const isScreen = (id) => SCREENS.some((s) => s.id === id);

// Seen once, before setup is complete: loaded only then.
const EulaScreen = lazy(() => import('../features/setup/Eula.jsx').then((module) => ({ default: module.EulaScreen })));
const SetupWizard = lazy(() =>
  import('../features/setup/SetupWizard.jsx').then((module) => ({ default: module.SetupWizard })),
);

// The root of the main window: which of its four states it shows, the start-up sequence,
// and, while ready, what it watches and the actions the frame and screens call.
export function App() {
  // A page made again when the window is shown again starts as the one given back looked.
  const [appState, setAppState] = useKeptState('main.appState', 'loading', (v) => v === 'ready');
  const [setupStatus, setSetupStatus] = useState(null);
  const [connection, setConnection] = useState(null);
  const [gatewayToken, setGatewayToken] = useState('');
  const [gatewayReady, setGatewayReady] = useState(false);
  const [screen, setScreen] = useKeptState('main.screen', 'chat', isScreen);
  const [serviceUp, setServiceUp] = useKeptState('main.serviceUp', null, (v) => v === true);
  const [supervision, setSupervision] = useState('');
  const [pendingCount, setPendingCount] = useState(0);
  const [velmoranMode, setVelmoranMode] = useState('velmoran');
  const [approvalsOpen, setApprovalsOpen] = useState(false);
  const [expiredCount, setExpiredCount] = useState(() => loadExpiredPrompts().length);
  const [repairStatus, setRepairStatus] = useState(null);
  const [versionMismatch, setVersionMismatch] = useState(null);
  const [pluginHookFailed, setPluginHookFailed] = useState(false);
  // The gateway that ended without being asked to, as the watchdog told it; null once read.
  const [gatewayExit, setGatewayExit] = useState(null);
  // Sent as the window hides: the page made when it is shown again shows it.
  const [backgroundNotice, setBackgroundNotice] = useKeptState('main.backgroundNotice', false, (v) => v === true);
  const [updateInstalling, setUpdateInstalling] = useState(false);
  const [updateFailure, setUpdateFailure] = useState(null);
  const [updateToast, setUpdateToast] = useState(false);
  const [promptToast, setPromptToast] = useState(null);
  const [removalShown, setRemovalShown] = useState(false);

  // Values that never cause a redraw.
  const mem = useRef({
    lastLoggedServiceUp: null,
    lastSeenPending: 0,
    pendingCount: 0,
    knownPrompts: new Map(),
    decidedIds: new Set(),
    toastTimer: null,
    gatewayAutoStarted: false,
    approvalsOpen: false,
    startedUp: false,
    // The service was online in the page given back: the start-up check is not a start.
    onlineBefore: serviceUp === true,
  }).current;

  const { ops, set } = useMemo(() => {
    const set = {
      serviceUp: setServiceUp,
      supervision: setSupervision,
      connection: setConnection,
      pendingCount: (n) => {
        mem.pendingCount = n;
        setPendingCount(n);
      },
      velmoranMode: setVelmoranMode,
      promptToast: setPromptToast,
      expiredCount: setExpiredCount,
      backgroundNotice: setBackgroundNotice,
      repairStatus: setRepairStatus,
      versionMismatch: setVersionMismatch,
      pluginHookFailed: setPluginHookFailed,
      gatewayExit: setGatewayExit,
      gatewayReady: setGatewayReady,
      gatewayToken: setGatewayToken,
      updateInstalling: setUpdateInstalling,
    };
    const ops = makeWindowOps(set, mem);
    ops.openApprovals = () => {
      mem.approvalsOpen = true;
      setApprovalsOpen(true);
    };
    return { ops, set };
  }, [mem]);

  const showUpdateToast = () => {
    setUpdateToast(true);
    setTimeout(() => setUpdateToast(false), 8000);
  };

  useEffect(() => {
    if (mem.startedUp) return;
    mem.startedUp = true;
    (async () => {
      let conn = { url: DEFAULT_SERVICE_URL, token: '' };
      try {
        conn = await getVelmoranConfig();
      } catch {
        // The default address stands.
      }
      configureServiceClient(conn?.url, conn?.token);
      setConnection(conn);

      try {
        const token = await getGatewayToken();
        if (typeof token === 'string' && token) {
          setGatewayToken(token);
          console.log(`${LOG} Gateway token loaded, length:`, token.length);
        } else {
          console.warn(`${LOG} Gateway token is empty after successful invoke`);
        }
      } catch (err) {
        console.error(`${LOG} Failed to load gateway token - full error:`, JSON.stringify(err), err);
      }

      try {
        const update = await getUpdateStatusFile();
        if (update?.status === 'installing') setUpdateInstalling(true);
        else if (update?.status === 'failed') setUpdateFailure(update.detail ?? { error: 'Update failed' });
        else if (update?.status === 'success') {
          await clearUpdateStatusFile();
          showUpdateToast();
        }
      } catch {
        // No update outcome to show.
      }

      let status;
      try {
        status = await getSetupStatus();
        setSetupStatus(status);
      } catch {
        // Inside the shell a build without the setup commands counts as set up, so the
        // service's own state events decide; outside it the service is asked directly.
        status = insideDesktopShell() ? { setup_complete: true } : undefined;
      }
      if (status === undefined) {
        setAppState('ready');
        await readAdvancedMode();
        try {
          const reply = await getStatus();
          ops.setServiceState(true, 'init:browser-dev-getStatus');
          ops.applyStatus(reply, true);
        } catch {
          ops.setServiceState(false, 'init:browser-dev-getStatus-failed');
        }
        return;
      }
      if (status?.setup_complete !== true) {
        setAppState(status?.eula_accepted === true ? 'setup' : 'eula');
        return;
      }
      setAppState('ready');
      await readAdvancedMode();
      // A page opened (or reloaded) after the back end came up has missed its ready event:
      // a gateway that already runs is ready for the chat.
      ops.refreshGateway();
      const began = Date.now();
      let up = false;
      try {
        up = await ops.serviceRunning();
      } catch {
        up = false;
      }
      if (!up) {
        // Online before, not now: as a page made afresh, it waits for the ready event.
        if (mem.onlineBefore) setServiceUp(null);
        console.log(`${LOG} service not ready yet — waiting for backend-ready event`);
        return;
      }
      // "Service Online" never flashes up before the start-up check has had 2 s.
      if (!mem.onlineBefore) await sleep(Math.max(0, 2000 - (Date.now() - began)));
      ops.setServiceState(true, 'init:service_running');
      await ops.refreshConnection();
      await ops.refreshCount(true);
    })();

    async function readAdvancedMode() {
      try {
        if ((await getAdvancedMode()) === true) setVelmoranMode('full_dravimor');
      } catch {
        // The service's own mode is read soon.
      }
    }
  }, [mem, ops]);

  useReadyWatch(appState === 'ready', ops, set, mem);

  const recheckService = async (source, withConnection = true) => {
    const up = await ops.serviceRunning();
    ops.setServiceState(up, source);
    if (up && withConnection) await ops.refreshConnection();
    return up;
  };

  const actions = {
    navigate(id) {
      setRemovalShown(false);
      setScreen(id);
    },
    removalStarted: () => setRemovalShown(true),
    recheckService,
    setServiceState: ops.setServiceState,
    openApprovals: ops.openApprovals,
    closeApprovals() {
      mem.approvalsOpen = false;
      setApprovalsOpen(false);
      ops.hidePromptToast();
      setExpiredCount(loadExpiredPrompts().length);
      getStatus()
        .then((reply) => {
          const n = reply?.pending_prompt_count;
          if (typeof n !== 'number') return;
          mem.lastSeenPending = n;
          set.pendingCount(n);
        })
        .catch(() => {});
      listPendingPrompts()
        .then((listed) => {
          mem.knownPrompts = new Map((listed ?? []).map((p) => [p.id, p]));
          mem.decidedIds.clear();
        })
        .catch(() => {});
    },
    async completeSetup() {
      let up = false;
      try {
        up = await recheckService('setupComplete:service_running');
        if (up) await ops.refreshCount(false);
      } catch {
        // Treated as down.
      }
      // The wizard's last button says "Open Quenmarle Dashboard".
      setScreen('dashboard');
      setAppState('ready');
      if (up && !mem.gatewayAutoStarted) {
        ops.startGatewayOnce('Setup complete — auto-starting gateway', 'Gateway auto-start after setup failed:');
      }
      // Setup made the gateway and its token after this page started.
      ops.refreshGateway();
    },
    async restartService() {
      try {
        await stopService();
        await sleep(500);
        await launchService();
        setPluginHookFailed(false);
      } catch {
        // The flag stays as it was.
      }
    },
    dismissGatewayExit() {
      setGatewayExit(null);
    },
    async retryConnection() {
      try {
        if (await recheckService('retry:service_running')) await ops.refreshCount(false);
      } catch {
        // Nothing to show.
      }
    },
    async retryUpdate() {
      setRepairStatus(null);
      setUpdateInstalling(true);
      setUpdateFailure(null);
      try {
        await retryPendingUpdate();
      } catch (err) {
        setUpdateInstalling(false);
        setUpdateFailure({ error: errorText(err) });
        try {
          const s = await getSetupStatus();
          setRepairStatus({
            node: s?.node_installed,
            dravimor: s?.dravimor_installed,
            plugin: s?.plugin_installed,
            update_related: true,
          });
        } catch {
          // No repair details.
        }
        return;
      }
      setUpdateInstalling(false);
      showUpdateToast();
      try {
        await recheckService('retry_update:success');
      } catch {
        // The poll decides later.
      }
    },
    runSetup() {
      setRepairStatus(null);
      setAppState('setup');
    },
    async dismissRepair() {
      setRepairStatus(null);
      clearUpdateStatusFile().catch(() => {});
      try {
        if (await ops.serviceRunning()) {
          ops.setServiceState(true, 'repair-dismiss:already_running');
          await ops.refreshConnection();
          return;
        }
        await launchService();
        await recheckService('repair-dismiss:launch_service');
      } catch {
        // Nothing to show.
      }
    },
    expiredCountChanged: setExpiredCount,
    dismissVersionMismatch: () => setVersionMismatch(null),
    dismissBackgroundNotice: () => setBackgroundNotice(false),
    dismissPromptToastAndReview() {
      ops.hidePromptToast();
      ops.openApprovals();
    },
    hideUpdateToast: () => setUpdateToast(false),
  };

  if (appState === 'loading') {
    return (
      <div className="app-wrapper">
        <TitleBar />
        <main className="content">
          <div className="loading">
            {updateInstalling ? 'Installing Dravimor update… Please wait.' : 'Connecting to Quenmarle service…'}
          </div>
        </main>
      </div>
    );
  }
  if (appState === 'eula' || (appState === 'setup' && setupStatus)) {
    return (
      <div className="app-wrapper">
        <TitleBar />
        <main className="content">
          <Suspense fallback={null}>
            {appState === 'eula' ? (
              <EulaScreen eulaVersion={EULA_VERSION} onAccepted={() => setAppState('setup')} />
            ) : (
              <SetupWizard status={setupStatus} onComplete={actions.completeSetup} />
            )}
          </Suspense>
        </main>
      </div>
    );
  }

  const windowState = {
    screen,
    serviceUp,
    supervision,
    velmoranMode,
    repairStatus,
    updateFailure,
    versionMismatch,
    updateInstalling,
    updateToast,
    promptToast,
    approvalsOpen,
    backgroundNotice,
    pendingCount,
    expiredCount,
    pluginHookFailed,
    gatewayExit,
    gatewayToken,
    gatewayReady,
    connection,
    removalShown,
  };
  return <Frame state={windowState} actions={actions} />;
}
