import { useEffect, useRef, useState } from 'react';
import {
  getKillSwitch,
  getOnlineMode,
  getStatus,
  getVaultStatus,
  listPendingPrompts,
  setKillSwitch,
  setOnlineMode,
} from '../shell/api.js';
import { getVersion, invoke } from '../shell/bridge.js';
import { errorText } from '../shell/shellOps.js';
import { KillSwitchCard, NetworkModeCard, PendingApprovalsCard, SystemStatusCard, validDuration } from './dashboardCards.jsx';
import { FullModeDialog, GuardModeCard } from './GuardModeCard.jsx';

const BANNER_KEY = 'velmoran-workspace-banner-dismissed';
const NO_CONFIRM = { confirming: false, continued: false, text: '' };

// Runs `fn` now and then `ms` after each run has finished, until the screen goes away.
function usePoll(fn, ms) {
  const latest = useRef(fn);
  latest.current = fn;
  useEffect(() => {
    let timer = null;
    let alive = true;
    const run = async () => {
      await latest.current();
      if (alive) timer = setTimeout(run, ms);
    };
    run();
    return () => {
      alive = false;
      clearTimeout(timer);
    };
  }, [ms]);
}

// The overview of the guard: approvals waiting, kill switch, network mode, system health and
// the guarded-mode switch.
export function Dashboard({ pendingPromptCount, expiredPromptCount, onViewPrompts, pluginHookFailed, onRestartVelmoran }) {
  const [status, setStatus] = useState(null);
  const [killSwitch, setKillSwitchState] = useState(false);
  const [networkMode, setNetworkMode] = useState('offline');
  const [durationText, setDurationText] = useState('60');
  const [vault, setVault] = useState(null);
  const [appVersion, setAppVersion] = useState(null);
  const [ownPending, setOwnPending] = useState(null);
  const [guardMode, setGuardModeState] = useState('velmoran');
  const [busy, setBusy] = useState(false);
  const [confirm, setConfirm] = useState(NO_CONFIRM);
  const [error, setError] = useState(null);
  const [toast, setToast] = useState(null);
  const [bannerDismissed, setBannerDismissed] = useState(() => Boolean(localStorage.getItem(BANNER_KEY)));
  const alive = useRef(true);
  const toastTimer = useRef(null);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      clearTimeout(toastTimer.current);
    };
  }, []);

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

  const refresh = async () => {
    try {
      const [s, k, o] = await Promise.all([getStatus(), getKillSwitch(), getOnlineMode()]);
      if (!alive.current) return;
      setStatus(s);
      setKillSwitchState(k?.enabled === true);
      if (typeof o?.mode === 'string') setNetworkMode(o.mode);
      setError(null);
      if (typeof s?.velmoran_mode === 'string' && s.velmoran_mode) setGuardMode(s.velmoran_mode);
    } catch (err) {
      if (alive.current) setError(errorText(err));
    }
    try {
      const advanced = await invoke('get_advanced_mode', {});
      if (alive.current && typeof advanced === 'boolean') setGuardMode(advanced ? 'full_dravimor' : 'velmoran');
    } catch {
      // The service's mode stands.
    }
    getVaultStatus()
      .then((v) => alive.current && setVault(v))
      .catch(() => {});
  };

  usePoll(refresh, 5000);
  usePoll(async () => {
    try {
      const prompts = await listPendingPrompts();
      if (alive.current && Array.isArray(prompts)) setOwnPending(prompts.length);
    } catch {
      // The last count stays.
    }
  }, 3000);

  useEffect(() => {
    getVersion()
      .then((v) => alive.current && setAppVersion(v))
      .catch(() => {});
  }, []);

  const change = async (action) => {
    setBusy(true);
    try {
      await action();
      await refresh();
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
  const enterFull = () => {
    setConfirm(NO_CONFIRM);
    change(() => invoke('set_advanced_mode', { enabled: true }));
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
      {!bannerDismissed && (
        <div className="info-banner" style={{ display: 'flex', gap: 'var(--space-lg)', alignItems: 'flex-start' }}>
          <div style={{ flex: 1 }}>
            <strong>Your AI can read and write files in its workspace folder.</strong> This lets it keep notes, remember
            conversations, and stay organized. You can change these permissions anytime under <strong>Permissions</strong>.
          </div>
          <button
            type="button"
            className="btn btn-sm"
            onClick={() => {
              localStorage.setItem(BANNER_KEY, 'true');
              setBannerDismissed(true);
            }}
          >
            Dismiss
          </button>
        </div>
      )}
      <div className="card-grid">
        <KillSwitchCard
          enabled={killSwitch}
          busy={busy}
          onToggle={() => change(() => setKillSwitch(!killSwitch))}
        />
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
          status={status}
          vault={vault}
          appVersion={appVersion}
          onRestart={onRestartVelmoran}
        />
        <GuardModeCard
          mode={guardMode}
          busy={busy}
          confirm={confirm}
          onConfirmChange={setConfirm}
          onReturn={() => change(() => invoke('set_advanced_mode', { enabled: false }))}
        />
      </div>
      {confirm.continued && (
        <FullModeDialog busy={busy} onCancel={() => setConfirm(NO_CONFIRM)} onProceed={enterFull} />
      )}
      {toast !== null && <div className="toast">{toast}</div>}
    </div>
  );
}
