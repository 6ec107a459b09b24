import { useEffect, useState } from 'react';
import { useAlive } from '../../hooks/useAlive.js';
import {
  channelPostSetupHandshake,
  channelStatusProbe,
  disconnectChannel,
  reconnectChannel,
  startWhatsappPairing,
} from '../../native/commands.js';
import { errorText } from '../../native/errors.js';
import { splitPairingAnswer, whatsappBadge, whatsappNeedsAttention } from './channelModel.js';
import { ChannelBadge, ReadyPanel, StepList } from './StepList.jsx';
import { useChannelReport } from './useChannelReport.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The WhatsApp card: the agent platform's login runs as the app's child and what it prints (a
// QR code and a pairing code) is shown here; then the user says whether the phone linked.
export function WhatsAppCard({ setScreenError }) {
  const [phase, setPhase] = useState('idle');
  const [message, setMessage] = useState(null);
  const [output, setOutput] = useState('');
  const [checking, setChecking] = useState(true);
  const [starting, setStarting] = useState(false);
  const [disconnecting, setDisconnecting] = useState(false);
  const [reconnecting, setReconnecting] = useState(false);
  const alive = useAlive();
  const card = useChannelReport('whatsapp', setScreenError, alive);
  const { show, steps, setProbing } = card;
  const connected = steps?.runtime_active === true;

  useEffect(() => {
    (async () => {
      try {
        const first = await channelStatusProbe({ channel: 'whatsapp' });
        if (!alive.current) return;
        if (first?.steps?.runtime_active === true) {
          show(first);
        } else if (first?.steps?.credentials_saved === true) {
          await sleep(4000);
          if (!alive.current) return;
          const second = await channelStatusProbe({ channel: 'whatsapp' });
          if (alive.current && second?.steps?.runtime_active === true) show(second);
        }
      } catch {
        // A failed first check leaves the card as it is.
      } finally {
        if (alive.current) setChecking(false);
      }
    })();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const openPairing = async () => {
    setStarting(true);
    setPhase('pairing');
    setScreenError(null);
    setMessage(null);
    setOutput('');
    try {
      const answer = splitPairingAnswer(await startWhatsappPairing());
      if (!alive.current) return;
      setMessage(answer.message);
      setOutput(answer.output);
      setPhase('confirm');
    } catch (err) {
      if (!alive.current) return;
      setScreenError(`WhatsApp pairing failed: ${errorText(err)}`);
      setPhase('idle');
    } finally {
      if (alive.current) setStarting(false);
    }
  };

  const answered = async (yes) => {
    setOutput('');
    if (!yes) {
      setMessage('Pairing was not completed. Try again when ready.');
      setPhase('idle');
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

  const reconnect = async () => {
    setReconnecting(true);
    setScreenError(null);
    try {
      const r = await reconnectChannel({ channel: 'whatsapp' });
      if (!alive.current) return;
      show(r?.probe);
      setMessage(r?.runtime_active === true ? null : 'Reconnect attempted but WhatsApp is still not active.');
    } catch (err) {
      if (alive.current) setScreenError(`Reconnect failed: ${errorText(err)}`);
    } finally {
      if (alive.current) setReconnecting(false);
    }
  };

  const disconnect = async () => {
    setDisconnecting(true);
    setScreenError(null);
    try {
      await disconnectChannel({ channel: 'whatsapp' });
      if (!alive.current) return;
      card.clear();
      setMessage(null);
      setPhase('idle');
    } catch (err) {
      if (alive.current) setScreenError(`Failed to disconnect WhatsApp: ${errorText(err)}`);
    } finally {
      if (alive.current) setDisconnecting(false);
    }
  };

  const [badgeText, badgeTone] = whatsappBadge({ connected, checking, phase, message });
  const showConnected = connected && phase === 'idle';
  const checkButton = (
    <button type="button" className="btn btn-sm" disabled={card.probing} onClick={card.checkStatus}>
      {card.probing ? 'Checking...' : 'Check Status'}
    </button>
  );

  return (
    <div className="card channel-card" data-channel="whatsapp">
      <div className="channel-title">
        <h3>WhatsApp</h3>
        <ChannelBadge text={badgeText} tone={badgeTone} />
      </div>

      {showConnected && (
        <ReadyPanel
          title="WhatsApp is ready"
          text="Your session is connected. Quenmarle can send and receive messages."
          report={card}
          question="Disconnect WhatsApp? You will need to re-scan QR code to reconnect."
          disconnecting={disconnecting}
          onDisconnect={disconnect}
        />
      )}

      {message && !showConnected && (
        <div className={`${whatsappNeedsAttention(message) ? 'warning-banner' : 'info-banner'} channel-status`}>
          {message}
        </div>
      )}
      {output && <pre className="pairing-output">{output}</pre>}

      {checking && phase === 'idle' && !connected && (
        <div className="checking-row">
          <span className="spinner" /> Checking connection...
        </div>
      )}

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
            {steps?.credentials_saved === true && (
              <button type="button" className="btn btn-sm" disabled={reconnecting} onClick={reconnect}>
                {reconnecting ? (
                  <>
                    <span className="spinner small-spinner" /> Reconnecting...
                  </>
                ) : (
                  'Reconnect'
                )}
              </button>
            )}
            {checkButton}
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

      <StepList steps={steps} nextAction={card.nextAction} loading={card.probing || checking} channel="whatsapp" />
    </div>
  );
}
