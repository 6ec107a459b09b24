import { useRef, useState } from 'react';
import { useAlive } from '../../hooks/useAlive.js';
import { usePoll } from '../../hooks/usePoll.js';
import {
  channelPostSetupHandshake,
  channelStatusProbe,
  endWhatsappPairing,
  startWhatsappPairing,
  whatsappLoginProgress,
} from '../../native/commands.js';
import { errorText } from '../../native/errors.js';
import { loginNote, sleep, splitPairingAnswer, whatsappBadge, whatsappNeedsAttention } from './channelModel.js';
import { ChannelCard, CheckingRow, CheckStatusButton, ReadyPanel, ReconnectButton } from './StepList.jsx';
import { useChannelReport, useFirstCheck } from './useChannelReport.js';

// The WhatsApp card: the agent platform's login runs as the app's child and what it prints (a
// QR code and a pairing code) is shown here; then the user says whether the phone linked.
export function WhatsAppCard({ setScreenError }) {
  const [phase, setPhase] = useState('idle');
  const [message, setMessage] = useState(null);
  const [output, setOutput] = useState('');
  const [starting, setStarting] = useState(false);
  // The login as last read: followed while it runs, so a QR printed late still shows.
  const [login, setLogin] = useState(null);
  // A progress answer for an earlier login (or one the user declined) is dropped.
  const generation = useRef(0);
  const alive = useAlive();
  const card = useChannelReport('whatsapp', setScreenError, alive);
  const { show, steps, setProbing } = card;
  const connected = steps?.runtime_active === true;

  const checking = useFirstCheck('whatsapp', alive, (report) => {
    if (report?.steps?.runtime_active === true) show(report);
  });

  const openPairing = async () => {
    setStarting(true);
    setPhase('pairing');
    setScreenError(null);
    setMessage(null);
    setOutput('');
    setLogin(null);
    generation.current += 1;
    try {
      const answer = splitPairingAnswer(await startWhatsappPairing());
      if (!alive.current) return;
      setMessage(answer.message);
      setOutput(answer.output);
      setLogin({ state: 'running' });
      setPhase('confirm');
    } catch (err) {
      if (!alive.current) return;
      setScreenError(`WhatsApp pairing failed: ${errorText(err)}`);
      setPhase('idle');
    } finally {
      if (alive.current) setStarting(false);
    }
  };

  usePoll(
    async () => {
      const mine = generation.current;
      const progress = await whatsappLoginProgress();
      if (!alive.current || mine !== generation.current) return;
      if (progress?.state === 'none') return;
      if (progress?.output) setOutput(progress.output);
      setLogin(progress);
    },
    1500,
    { enabled: phase === 'confirm' && login?.state === 'running' },
  );

  const answered = async (yes) => {
    generation.current += 1;
    setOutput('');
    setLogin(null);
    if (!yes) {
      setPhase('idle');
      setMessage('Ending the WhatsApp login...');
      try {
        await endWhatsappPairing();
      } catch {
        // it ends with its limit or the app at the latest
      }
      if (alive.current) setMessage('Pairing was not completed. Try again when ready.');
      return;
    }
    setMessage('Running post-setup verification...');
    setProbing(true);
    try {
      let report = await channelPostSetupHandshake({ channel: 'whatsapp' });
      for (const [n, ms] of [
        [2, 5000],
        [3, 6000],
      ]) {
        if (!alive.current || report?.steps?.runtime_active === true) break;
        setMessage(`Waiting for WhatsApp to reconnect (attempt ${n})...`);
        await sleep(ms);
        try {
          report = await channelStatusProbe({ channel: 'whatsapp' });
        } catch {
          // keep the last report
        }
      }
      if (!alive.current) return;
      show(report);
      if (report?.steps?.runtime_active === true) setMessage(null);
      else if (report?.steps?.credentials_saved === true)
        setMessage('Session saved but WhatsApp is not connected yet. Restart the gateway or re-link.');
      else setMessage('Pairing was not confirmed by the runtime. Try pairing again.');
    } catch {
      if (alive.current) setMessage("Verification failed. Use 'Check Status' to diagnose.");
    } finally {
      if (alive.current) {
        setProbing(false);
        setPhase('idle');
      }
    }
  };

  const reconnect = () =>
    card.reconnect((r) =>
      setMessage(r?.runtime_active === true ? null : 'Reconnect attempted but WhatsApp is still not active.'),
    );

  const disconnect = () =>
    card.disconnect(() => {
      setMessage(null);
      setPhase('idle');
    });

  const showConnected = connected && phase === 'idle';

  return (
    <ChannelCard
      channel="whatsapp"
      badge={whatsappBadge({ connected, checking, phase, message })}
      report={card}
      checking={checking}
    >
      {showConnected && (
        <ReadyPanel
          title="WhatsApp is ready"
          text="Your session is connected. Quenmarle can send and receive messages."
          report={card}
          question="Disconnect WhatsApp? You will need to re-scan QR code to reconnect."
          disconnecting={card.disconnecting}
          onDisconnect={disconnect}
        />
      )}

      {message && !showConnected && (
        <div className={`${whatsappNeedsAttention(message) ? 'warning-banner' : 'info-banner'} channel-status`}>
          {message}
        </div>
      )}
      {output && <pre className="pairing-output">{output}</pre>}
      {phase === 'confirm' && loginNote(login) && (
        <div className={`${login.state === 'linked' ? 'success-banner' : 'warning-banner'} channel-status`}>
          {loginNote(login)}
        </div>
      )}
      {phase === 'confirm' && login?.state === 'running' && (
        <div className="listening-row">
          <span className="spinner" /> Waiting for your phone...
        </div>
      )}

      {checking && phase === 'idle' && !connected && <CheckingRow />}

      {!connected && !checking && phase === 'idle' && (
        <div className="phase-panel">
          <div className="hint-line">
            WhatsApp uses QR-code or phone-number pairing. Click the button below to start the pairing process. The
            QR code and a pairing code appear here; scan the code or enter it on your phone.
          </div>
          <div className="action-row">
            <button type="button" className="btn btn-primary action-wide" disabled={starting} onClick={openPairing}>
              Open WhatsApp Pairing
            </button>
            {steps?.credentials_saved === true && <ReconnectButton busy={card.reconnecting} onClick={reconnect} />}
            <CheckStatusButton report={card} />
          </div>
        </div>
      )}

      {phase === 'pairing' && (
        <div className="info-banner centred">
          <span className="spinner" /> Opening pairing...
        </div>
      )}

      {phase === 'confirm' && (
        <div className="confirm-panel">
          <div className="confirm-question">Did pairing succeed?</div>
          <div className="confirm-buttons">
            <button type="button" className="btn btn-success" onClick={() => answered(true)}>
              Yes
            </button>
            <button type="button" className="btn btn-danger" onClick={() => answered(false)}>
              No
            </button>
          </div>
        </div>
      )}
    </ChannelCard>
  );
}
