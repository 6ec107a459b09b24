import { useState } from 'react';
import { TelegramCard } from './TelegramCard.jsx';
import { WhatsAppCard } from './WhatsAppCard.jsx';
import './channels.css';

// What failed, in its first line; what follows it (a gateway's last log lines) folded away.
function ScreenError({ text }) {
  const [head, ...rest] = String(text).split('\n');
  const detail = rest.join('\n').trim();
  return (
    <div className="error-banner">
      {head}
      {detail && (
        <details className="error-detail">
          <summary>Show the log lines</summary>
          <pre>{detail}</pre>
        </details>
      )}
    </div>
  );
}

// Messaging apps the agent talks through. Every step is a native command; the screen only
// sequences them and shows their answers.
export function Channels() {
  const [error, setError] = useState(null);
  return (
    <div className="screen">
      <div className="screen-header">
        <h1 className="screen-title">Channels</h1>
      </div>
      <p className="screen-desc">
        Connect your messaging apps so Quenmarle can send and receive messages. Follow the steps for each app below.
        After setup, use <strong>Check Status</strong> to make sure everything is working.
      </p>
      {error && <ScreenError text={error} />}
      <div className="channel-grid">
        <TelegramCard setScreenError={setError} />
        <WhatsAppCard setScreenError={setError} />
        <div className="card channel-card more-channels">
          <h3>More Channels</h3>
          <div className="hint-line">Additional messaging channels are coming soon.</div>
        </div>
      </div>
    </div>
  );
}
