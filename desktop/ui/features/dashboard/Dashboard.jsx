import { useEffect, useRef, useState } from 'react';
import {
  getKillSwitch,
  getOnlineMode,
  getStatus,
  getVaultStatus,
  listPendingPrompts,
  listRules,
  setKillSwitch,
  setOnlineMode,
} from '../../native/api.js';
import { getVersion } from '../../native/bridge.js';
import { errorText } from '../../native/errors.js';
import { useLoad } from '../../hooks/useLoad.js';
import { usePoll } from '../../hooks/usePoll.js';
import {
  KillSwitchCard,
  NetworkModeCard,
  PendingApprovalsCard,
  SystemStatusCard,
  validDuration,
} from './dashboardCards.jsx';
import { FullModeDialog, GuardModeCard } from './GuardModeCard.jsx';
import { fileReach } from './fileReach.js';
import {
  getAdvancedMode,
  getAgentContainment,
  setAdvancedMode,
  startGateway,
  stopGateway,
} from '../../native/commands.js';

const BANNER_KEYS = {
  workspace: 'velmoran-workspace-banner-dismissed',
  readonly: 'velmoran-readonly-banner-dismissed',
  everywhere: 'velmoran-everywhere-banner-dismissed',
  full: 'velmoran-full-mode-banner-dismissed',
};
const NO_CONFIRM = { confirming: false, continued: false, text: '' };

// The service's state, the agent mode and the vault in one answer; a part that failed is
// reported by `apply`, the rest still shown.
async function readDashboard() {
  const [main, advanced, vault, containment, rules] = await Promise.allSettled([
    Promise.all([getStatus(), getKillSwitch(), getOnlineMode()]),
    getAdvancedMode(),
    getVaultStatus(),
    getAgentContainment(),
    listRules(),
  ]);
  return { main, advanced, vault, containment, rules };
}

// The gateway ended without the user or the app asking: killed from inside or crashed.
function GatewayExitNotice({ exit, onDismiss }) {
  const code = Number.isInteger(exit.exit_code) ? ` (exit code ${exit.exit_code})` : '';
  const reason = typeof exit.reason === 'string' ? exit.reason : '';
  return (
    <div
      className={exit.restarting ? 'info-banner' : 'error-banner'}
      role="alert"
      data-notice="gateway-exited"
      style={{ display: 'flex', gap: 'var(--space-lg)', alignItems: 'flex-start' }}
    >
      <div style={{ flex: 1 }}>
        <strong>Your AI's gateway stopped unexpectedly{code}.</strong>{' '}
        {exit.restarting ? 'Quenmarle is starting it again.' : `It was not started again. ${reason}`}
      </div>
      {onDismiss && (
        <button type="button" className="btn btn-sm" onClick={onDismiss}>
          Dismiss
        </button>
      )}
    </div>
  );
}

// The overview of the guard: approvals waiting, kill switch, network mode, system health and
// the guarded-mode switch.
export function Dashboard({
  pendingPromptCount,
  expiredPromptCount,
  onViewPrompts,
  pluginHookFailed,
  gatewayExit,
  onDismissGatewayExit,
  onRestartVelmoran,
}) {
  const [status, setStatus] = useState(null);
  const [killSwitch, setKillSwitchState] = useState(false);
  const [networkMode, setNetworkMode] = useState('offline');
  const [durationText, setDurationText] = useState('60');
  const [vault, setVault] = useState(null);
  const [containment, setContainment] = useState(null);
  const [appVersion, setAppVersion] = useState(null);
  const [ownPending, setOwnPending] = useState(null);
  const [guardMode, setGuardModeState] = useState('velmoran');
  const [busy, setBusy] = useState(false);
  const [confirm, setConfirm] = useState(NO_CONFIRM);
  const [toast, setToast] = useState(null);
  const [reach, setReach] = useState(null);
  const [dismissed, setDismissed] = useState(() =>
    Object.fromEntries(Object.entries(BANNER_KEYS).map(([k, key]) => [k, Boolean(localStorage.getItem(key))])),
  );
  const toastTimer = useRef(null);

  useEffect(() => () => clearTimeout(toastTimer.current), []);

  // A change of mode redraws the cards; the reader keeps their place.
  const guardModeNow = useRef('velmoran');
  const setGuardMode = (mode) => {
    if (guardModeNow.current === mode) return;
    guardModeNow.current = mode;
    const content = document.querySelector('.content');
    const top = content?.scrollTop ?? 0;
    setGuardModeState(mode);
    if (content) requestAnimationFrame(() => (content.scrollTop = top));
  };

  const { error, setError, alive, load } = useLoad(
    readDashboard,
    ({ main, advanced, vault, containment: contained, rules }) => {
      if (rules.status === 'fulfilled') setReach(fileReach(rules.value ?? []));
      if (main.status === 'fulfilled') {
        const [s, k, o] = main.value;
        setStatus(s);
        setKillSwitchState(k?.enabled === true);
        if (typeof o?.mode === 'string') setNetworkMode(o.mode);
        if (typeof s?.velmoran_mode === 'string' && s.velmoran_mode) setGuardMode(s.velmoran_mode);
      } else {
        setError(errorText(main.reason));
      }
      // The app's own mode setting outranks the service's.
      if (advanced.status === 'fulfilled' && typeof advanced.value === 'boolean') {
        setGuardMode(advanced.value ? 'full_dravimor' : 'velmoran');
      }
      if (vault.status === 'fulfilled') setVault(vault.value);
      if (contained.status === 'fulfilled') setContainment(contained.value);
    },
    { pollMs: 5000 },
  );
  usePoll(
    async () => {
      try {
        const prompts = await listPendingPrompts();
        if (alive.current && Array.isArray(prompts)) setOwnPending(prompts.length);
      } catch {
        // The last count stays.
      }
    },
    3000,
    { firstMs: 0 },
  );

  useEffect(() => {
    getVersion()
      .then((v) => alive.current && setAppVersion(v))
      .catch(() => {});
  }, []);

  const change = async (action) => {
    setBusy(true);
    try {
      await action();
      await load({ quiet: true });
      return true;
    } catch (err) {
      if (alive.current) setError(errorText(err));
      return false;
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const duration = validDuration(durationText) ?? 60;
  const sendMode = (mode) => change(() => setOnlineMode(mode, mode === 'offline' ? undefined : duration * 60));
  const apply = async () => {
    if (!(await sendMode(networkMode)) || !alive.current) return;
    setToast(`Network access set for ${duration} minutes`);
    clearTimeout(toastTimer.current);
    toastTimer.current = setTimeout(() => setToast(null), 3000);
  };
  const full = guardMode === 'full_dravimor';
  const banner = full ? { kind: 'full' } : reach;
  // In full agent mode nothing asks the service, so the switch stops the gateway itself; the
  // gateway's start refuses while the switch is on, so nothing else brings it back.
  const toggleKillSwitch = () =>
    change(async () => {
      const on = !killSwitch;
      await setKillSwitch(on);
      if (full && on) await stopGateway();
      else if (full) await startGateway();
    });
  const enterFull = () => {
    setConfirm(NO_CONFIRM);
    change(() => setAdvancedMode({ enabled: true }));
  };

  return (
    <div className="screen">
      <div className="screen-header">
        <h1 className="screen-title">Dashboard</h1>
      </div>
      {error !== null && (
        <div className="error-banner" role="alert">
          {error}
        </div>
      )}
      {gatewayExit && <GatewayExitNotice exit={gatewayExit} onDismiss={onDismissGatewayExit} />}
      {banner !== null && !dismissed[banner.kind] && (
        <div
          className="info-banner"
          data-banner={banner.kind}
          style={{ display: 'flex', gap: 'var(--space-lg)', alignItems: 'flex-start' }}
        >
          <div style={{ flex: 1 }}>
            {banner.kind === 'full' ? (
              <>
                <strong>Full Dravimor mode: nothing checks what your AI does.</strong> Your rules and file protections do
                not apply until you return to Controlled Mode.
              </>
            ) : banner.kind === 'everywhere' ? (
              <>
                <strong>
                  The {banner.preset} preset lets your AI read files anywhere on this computer and change the files
                  and folders in your home folder, not only in its workspace folder
                </strong>{' '}
                (your settings, hidden files and protected folders excepted). Choose another preset or a project folder under <strong>Presets</strong> to
                limit it.
              </>
            ) : banner.kind === 'readonly' ? (
              <>
                <strong>The Safe preset lets your AI read files, not change them or run commands</strong>, in its workspace
                folder too, unless a rule of your own with a higher priority allows it. Choose another preset under{' '}
                <strong>Presets</strong> to let it work there.
              </>
            ) : (
              <>
                <strong>Your AI can read and write files in its workspace folder.</strong> This lets it keep notes,
                remember conversations, and stay organized. You can change these permissions anytime under{' '}
                <strong>Tools &amp; Permissions</strong>.
              </>
            )}
          </div>
          <button
            type="button"
            className="btn btn-sm"
            onClick={() => {
              localStorage.setItem(BANNER_KEYS[banner.kind], 'true');
              setDismissed((d) => ({ ...d, [banner.kind]: true }));
            }}
          >
            Dismiss
          </button>
        </div>
      )}
      <div className="card-grid">
        <KillSwitchCard enabled={killSwitch} full={full} busy={busy} onToggle={toggleKillSwitch} />
        <NetworkModeCard
          mode={networkMode}
          durationText={durationText}
          busy={busy}
          onMode={sendMode}
          onDurationText={setDurationText}
          onApply={apply}
        />
        <PendingApprovalsCard
          pending={ownPending ?? pendingPromptCount}
          expired={expiredPromptCount}
          onView={onViewPrompts}
        />
        <SystemStatusCard
          hookFailed={pluginHookFailed}
          full={full}
          killSwitch={killSwitch}
          status={status}
          vault={vault}
          containment={containment}
          appVersion={appVersion}
          onRestart={onRestartVelmoran}
        />
        <GuardModeCard
          mode={guardMode}
          busy={busy}
          confirm={confirm}
          onConfirmChange={setConfirm}
          onReturn={() => change(() => setAdvancedMode({ enabled: false }))}
        />
      </div>
      {confirm.continued && (
        <FullModeDialog busy={busy} onCancel={() => setConfirm(NO_CONFIRM)} onProceed={enterFull} />
      )}
      {toast !== null && <div className="toast">{toast}</div>}
    </div>
  );
}
