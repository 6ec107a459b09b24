import { useRef, useState } from 'react';
import { useAlive } from '../../hooks/useAlive.js';
import { usePoll } from '../../hooks/usePoll.js';
import {
  approveTelegramPairing,
  authorizeTelegramUser,
  cancelTelegramOnboarding,
  channelStatusProbe,
  pollTelegramPairing,
  saveChannelToken,
  startTelegramOnboarding,
} from '../../native/commands.js';
import { errorText } from '../../native/errors.js';
import { approvedText, nextActionText, telegramBadge } from './channelModel.js';
import { ChannelCard, CheckingRow, ReadyPanel, ReconnectButton } from './StepList.jsx';
import { useChannelReport, useFirstCheck } from './useChannelReport.js';

// Pairing by the code the bot sent.
function PairByCode({ onConnected, onResult }) {
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const alive = useAlive();
  const pair = async () => {
    const trimmed = code.trim();
    if (!trimmed || busy) return;
    setBusy(true);
    setError(null);
    try {
      const r = await approveTelegramPairing({ code: trimmed });
      if (!alive.current) return;
      onResult(r);
      if (r?.phase === 'connected') onConnected();
      else setError(r?.message || 'Pairing did not complete. Check the code and try again.');
    } catch (err) {
      if (alive.current) setError(errorText(err));
    } finally {
      if (alive.current) setBusy(false);
    }
  };
  return (
    <div className="inline-form">
      <input
        className="input"
        placeholder="Paste pairing code here"
        value={code}
        onChange={(e) => setCode(e.target.value)}
        onKeyDown={(e) => e.key === 'Enter' && pair()}
      />
      <button type="button" className="btn btn-primary btn-sm" disabled={busy || !code.trim()} onClick={pair}>
        {busy ? 'Connecting...' : 'Pair'}
      </button>
      {error && <div className="inline-error">{error}</div>}
    </div>
  );
}

// Allowing a Telegram user by numeric id; then a probe says whether the channel is up.
function AuthorizeUser({ onReport, onConnected }) {
  const [id, setId] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [done, setDone] = useState(null);
  const alive = useAlive();
  const authorize = async () => {
    const trimmed = id.trim();
    if (!trimmed || busy) return;
    setBusy(true);
    setError(null);
    setDone(null);
    try {
      const r = await authorizeTelegramUser({ userId: trimmed });
      if (!alive.current) return;
      if (r?.authorized !== true) {
        setError(r?.message || 'Authorization failed.');
        return;
      }
      const added = `User ID ${r.user_id} authorized and the gateway restarted.`;
      let report;
      try {
        report = await channelStatusProbe({ channel: 'telegram' });
      } catch (err) {
        if (alive.current) setError(`${added} Checking the connection failed: ${errorText(err)}`);
        return;
      }
      if (!alive.current) return;
      onReport?.(report);
      if (report?.steps?.runtime_active === true) {
        setDone(`${added} Telegram is connected.`);
        onConnected?.();
      } else {
        setError(`${added} Telegram is not connected yet: ${nextActionText(report?.next_action, 'telegram') ?? ''}`);
      }
    } catch (err) {
      if (alive.current) setError(errorText(err));
    } finally {
      if (alive.current) setBusy(false);
    }
  };
  return (
    <div className="sub-box">
      <div className="sub-box-title">Authorize a Telegram user</div>
      <div className="sub-box-help">
        Enter your Telegram user ID to allow it to message your bot. Your bot or @userinfobot in Telegram can tell you
        your ID.
      </div>
      <div className="inline-form">
        <input
          className="input"
          placeholder="Telegram user ID (numbers)"
          inputMode="numeric"
          value={id}
          onChange={(e) => setId(e.target.value.replace(/[^0-9]/g, ''))}
          onKeyDown={(e) => e.key === 'Enter' && authorize()}
        />
        <button type="button" className="btn btn-primary btn-sm" disabled={busy || !id.trim()} onClick={authorize}>
          {busy ? 'Authorizing...' : 'Authorize'}
        </button>
        {done && <div className="inline-success">{done}</div>}
        {error && <div className="inline-error">{error}</div>}
      </div>
    </div>
  );
}


// The Telegram card: bot token, onboarding with its poll, pairing by code, user ids, retry,
// reconnect and disconnect.
export function TelegramCard({ setScreenError }) {
  const [phase, setPhase] = useState('not_connected');
  const [status, setStatus] = useState(null);
  const [approved, setApproved] = useState(null);
  const [token, setToken] = useState('');
  const [showToken, setShowToken] = useState(false);
  const [settingUp, setSettingUp] = useState(false);
  const [polling, setPolling] = useState(false);
  // A poll answer that arrives after polling stopped (cancel, disconnect, manual pairing) is
  // dropped: each start of polling is a new generation.
  const generation = useRef(0);
  const alive = useAlive();
  const card = useChannelReport('telegram', setScreenError, alive);
  const { show } = card;

  const startPolling = () => {
    generation.current += 1;
    setPolling(true);
  };
  const stopPolling = () => {
    generation.current += 1;
    setPolling(false);
  };
  const connected = () => {
    stopPolling();
    setPhase('connected');
    setStatus(null);
  };

  // Onboarding again for a bot whose channel is not up: listening for the user's message, or
  // `failed` when it cannot start.
  const resume = async (waiting, failed) => {
    try {
      await startTelegramOnboarding();
      if (!alive.current) return;
      setPhase('waiting');
      setStatus(waiting);
      startPolling();
    } catch {
      if (!alive.current) return;
      setPhase('needs_attention');
      setStatus(failed);
    }
  };

  const checking = useFirstCheck('telegram', alive, async (report, rechecked) => {
    if (report?.steps?.runtime_active === true) {
      setPhase('connected');
      show(report);
      setStatus(null);
      return;
    }
    if (!rechecked) return;
    show(report);
    await resume(
      'Reconnecting — send a message to your bot in Telegram.',
      'Send /start to your bot in Telegram, then click Retry.',
    );
  });

  usePoll(
    async () => {
      const mine = generation.current;
      let r;
      try {
        r = await pollTelegramPairing();
      } catch {
        return;
      }
      if (!alive.current || mine !== generation.current) return;
      if (r?.approved) setApproved(approvedText(r));
      if (r?.phase === 'connected') {
        connected();
        show(r.probe);
      } else if (r?.phase === 'expired') {
        stopPolling();
        setPhase('expired');
        setStatus(r.message);
      } else if (r?.phase === 'error') {
        stopPolling();
        setPhase('needs_attention');
        setStatus(r.message);
      } else if (r?.phase === 'waiting') {
        if (r.probe) show(r.probe);
        if (r.approved) setStatus(r.message);
        try {
          const report = await channelStatusProbe({ channel: 'telegram' });
          if (!alive.current || mine !== generation.current) return;
          if (report?.steps?.runtime_active === true) {
            connected();
            show(report);
          }
        } catch {
          // the next tick asks again
        }
      }
    },
    3000,
    { enabled: polling && phase === 'waiting' },
  );

  const startSetup = async () => {
    const trimmed = token.trim();
    if (!trimmed || settingUp) return;
    setSettingUp(true);
    setScreenError(null);
    setStatus('Saving token...');
    try {
      await saveChannelToken({ channel: 'telegram', token: trimmed });
    } catch (err) {
      // Nothing was saved: the field keeps the token so that it can be corrected.
      if (alive.current) {
        setScreenError(`Telegram setup failed: ${errorText(err)}`);
        setStatus(null);
        setSettingUp(false);
      }
      return;
    }
    try {
      if (!alive.current) return;
      setToken('');
      setStatus('Token saved. Starting setup...');
      const r = await startTelegramOnboarding();
      if (!alive.current) return;
      setPhase('waiting');
      setStatus('Token saved. Now open Telegram and say hello to your bot.');
      show(r?.probe);
      startPolling();
    } catch (err) {
      if (!alive.current) return;
      setScreenError(`Telegram setup failed: ${errorText(err)}`);
      setPhase('needs_attention');
      setStatus('Something went wrong. Double-check your bot token and try again.');
    } finally {
      if (alive.current) setSettingUp(false);
    }
  };

  const retry = async () => {
    setPhase('waiting');
    setStatus('Retrying... Open Telegram and send /start to your bot.');
    setScreenError(null);
    try {
      await startTelegramOnboarding();
      if (alive.current) startPolling();
    } catch (err) {
      if (!alive.current) return;
      setPhase('needs_attention');
      setStatus(`Retry failed: ${errorText(err)}`);
    }
  };

  const cancel = async () => {
    stopPolling();
    try {
      await cancelTelegramOnboarding();
    } catch {
      // nothing to undo
    }
    if (!alive.current) return;
    setPhase('not_connected');
    setStatus(null);
    setApproved(null);
    card.clear();
  };

  const disconnect = () => {
    stopPolling();
    return card.disconnect(() => {
      setPhase('not_connected');
      setStatus(null);
      setApproved(null);
    });
  };

  const reconnect = () =>
    card.reconnect(async (r) => {
      if (r?.runtime_active === true) {
        setPhase('connected');
        setStatus(null);
        return;
      }
      await resume(
        'Reconnecting — send /start to your bot in Telegram.',
        'Reconnect attempted but channel is still not active.',
      );
    });

  const bannerClass =
    phase === 'connected' ? 'success-banner' : phase === 'needs_attention' || phase === 'expired' ? 'warning-banner' : 'info-banner';

  return (
    <ChannelCard channel="telegram" badge={telegramBadge(checking, phase)} report={card} checking={checking}>
      {status && <div className={`${bannerClass} channel-status`}>{status}</div>}
      {checking && phase === 'not_connected' && <CheckingRow />}

      {phase === 'not_connected' && !checking && (
        <>
          <div className="setup-guide">
            <strong>How to set up Telegram:</strong>
            <ol>
              <li>
                Open <strong>Telegram</strong> on your phone or computer
              </li>
              <li>
                Search for <strong>@BotFather</strong> and start a chat
              </li>
              <li>
                Send <strong>/newbot</strong> and follow the prompts to create your bot
              </li>
              <li>BotFather will reply with a token — copy it</li>
              <li>
                Paste the token below and click <strong>Start Setup</strong>
              </li>
            </ol>
          </div>
          <div className="form-group">
            <label htmlFor="telegram-bot-token">
              Bot Token
            </label>
            <div className="inline-form">
              <input
                id="telegram-bot-token"
                className="input"
                type={showToken ? 'text' : 'password'}
                autoComplete="off"
                placeholder="123456789:ABCdefGHIjklMNOpqrSTUvwxYZ-1234..."
                value={token}
                onChange={(e) => setToken(e.target.value)}
                onKeyDown={(e) => e.key === 'Enter' && startSetup()}
              />
              <button type="button" className="btn btn-sm" onClick={() => setShowToken(!showToken)}>
                {showToken ? 'Hide' : 'Show'}
              </button>
            </div>
            {!token.trim() && <div className="hint-line">Paste your bot token above to enable the Start Setup button.</div>}
          </div>
          <button
            type="button"
            className="btn btn-primary channel-wide-button"
            disabled={settingUp || !token.trim()}
            onClick={startSetup}
          >
            {settingUp ? 'Setting up...' : 'Start Setup'}
          </button>
        </>
      )}

      {phase === 'waiting' && (
        <div className="phase-panel">
          <div className="panel-heading">One last step — say hello to your bot</div>
          <ol>
            <li>
              Open <strong>Telegram</strong> on your phone or computer
            </li>
            <li>Search for your bot by name and open the chat</li>
            <li>
              Tap <strong>Start</strong> or type <strong>/start</strong> and send it
            </li>
          </ol>
          <div className="hint-line">Quenmarle will try to finish setup automatically.</div>
          <div className="listening-row">
            <span className="spinner" /> Listening for your message...
          </div>
          <div className="sub-box">
            <div className="sub-box-title">Got a pairing code from Telegram?</div>
            <div className="sub-box-help">If the bot sent you a pairing code, paste it here to connect manually.</div>
            <PairByCode
              onConnected={connected}
              onResult={(r) => {
                if (r?.approved) setApproved(approvedText(r));
                show(r?.probe);
              }}
            />
          </div>
          <AuthorizeUser onReport={show} onConnected={connected} />
          <button type="button" className="btn btn-sm btn-muted" onClick={cancel}>
            Cancel
          </button>
        </div>
      )}

      {phase === 'connected' && (
        <ReadyPanel
          title="Telegram is ready"
          text="Your bot is connected. Quenmarle can send and receive messages."
          extra={approved}
          report={card}
          question="Disconnect Telegram bot? This will stop receiving messages."
          disconnecting={card.disconnecting}
          onDisconnect={disconnect}
        >
          <AuthorizeUser onReport={show} />
        </ReadyPanel>
      )}

      {(phase === 'needs_attention' || phase === 'expired') && (
        <div className="action-row">
          <button type="button" className="btn btn-primary action-wide" onClick={retry}>
            Retry
          </button>
          <ReconnectButton busy={card.reconnecting} onClick={reconnect} />
          <button type="button" className="btn btn-sm" onClick={cancel}>
            Start Over
          </button>
        </div>
      )}
    </ChannelCard>
  );
}
