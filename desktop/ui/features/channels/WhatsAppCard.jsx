import { useState } from 'react';
import { useAlive } from '../../hooks/useAlive.js';
import { channelPostSetupHandshake, channelStatusProbe, startWhatsappPairing } from '../../native/commands.js';
import { errorText } from '../../native/errors.js';
import { sleep, splitPairingAnswer, whatsappBadge, whatsappNeedsAttention } from './channelModel.js';
import { ChannelCard, CheckingRow, CheckStatusButton, ReadyPanel, ReconnectButton } from './StepList.jsx';
import { useChannelReport, useFirstCheck } from './useChannelReport.js';

// The WhatsApp card: the agent platform's login runs as the app's child and what it prints (a
// QR code and a pairing code) is shown here; then the user says whether the phone linked.
export function WhatsAppCard({ setScreenError }) {
  const [phase, setPhase] = useState('idle');
  const [message, setMessage] = useState(null);
  const [output, setOutput] = useState('');
  const [starting, setStarting] = useState(false);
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
