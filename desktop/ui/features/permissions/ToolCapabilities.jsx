import { useState } from 'react';
import { useLoad } from '../../hooks/useLoad.js';
import { usePoll } from '../../hooks/usePoll.js';
import { setOnlineMode, toggleRule } from '../../native/api.js';
import { errorText } from '../../native/errors.js';
import { remainingText } from '../../shared/rules.js';
import { VERIFIED_KEY } from './WebSearchCard.jsx';
import { getTtsVoice, restartGateway, saveTtsVoice, setBrowserDriver } from '../../native/commands.js';

export const ADVANCED_IDS = [
  'toggle-adv-exec',
  'toggle-adv-fs-read',
  'toggle-adv-fs-write',
  'toggle-adv-fs-delete',
  'toggle-adv-fs-rename',
  'toggle-adv-fs-mkdir',
  'toggle-adv-channel',
  'toggle-adv-agent-spawn',
  'toggle-adv-config-change',
  'toggle-adv-secrets-use',
  'toggle-adv-persistence',
  'toggle-adv-unknown',
];

const WEB_IDS = ['toggle-websearch', 'toggle-webfetch'];

export const VOICES = [
  ['en-US-MichelleNeural', 'Michelle (US, Female)'],
  ['en-US-AriaNeural', 'Aria (US, Female)'],
  ['en-US-JennyNeural', 'Jenny (US, Female)'],
  ['en-US-SaraNeural', 'Sara (US, Female)'],
  ['en-US-NancyNeural', 'Nancy (US, Female)'],
  ['en-US-GuyNeural', 'Guy (US, Male)'],
  ['en-US-ChristopherNeural', 'Christopher (US, Male)'],
  ['en-US-EricNeural', 'Eric (US, Male)'],
  ['en-US-RogerNeural', 'Roger (US, Male)'],
  ['en-US-DavisNeural', 'Davis (US, Male)'],
  ['en-US-JasonNeural', 'Jason (US, Male)'],
  ['en-US-TonyNeural', 'Tony (US, Male)'],
  ['en-GB-SoniaNeural', 'Sonia (British, Female)'],
  ['en-GB-RyanNeural', 'Ryan (British, Male)'],
  ['en-AU-NatashaNeural', 'Natasha (Australian, Female)'],
  ['en-AU-WilliamNeural', 'William (Australian, Male)'],
  ['en-CA-LiamNeural', 'Liam (Canadian, Male)'],
];

const DURATIONS = [
  ['15 minutes', 900],
  ['30 minutes', 1800],
  ['1 hour', 3600],
  ['4 hours', 14400],
  ['Always On', null],
];

const ROWS = [
  {
    key: 'tts',
    label: 'Text-to-Speech',
    desc: 'Lets your AI speak responses aloud using voice synthesis.',
    ids: ['toggle-tts'],
  },
  {
    key: 'canvas',
    label: 'Canvas',
    desc: 'Lets your AI create and edit visual documents and rich content.',
    ids: ['toggle-canvas'],
  },
  {
    key: 'agents',
    label: 'Agents',
    desc: 'Lets your AI launch sub-agents to work on tasks in parallel.',
    ids: ['toggle-agents'],
  },
  {
    key: 'docs',
    label: 'Image & PDF Analysis',
    desc: 'Lets your AI analyze images and PDF documents using vision models.',
    ids: ['toggle-docs-image', 'toggle-docs-pdf'],
    group: true,
  },
  {
    key: 'advanced',
    label: 'Advanced System Access',
    desc: "Full system access — run commands, read and write files anywhere on your computer. Only enable if you know what you're doing.",
    ids: ADVANCED_IDS,
    group: true,
    confirm: true,
    warning:
      '⚠️ Advanced System Access is enabled. Your AI can run commands and access files anywhere on your computer. Disable this when not needed.',
  },
];

// A row is on when any of its rules exists and is enabled.
export function rowOn(rules, ids) {
  return ids.some((id) => (rules ?? []).some((r) => r.id === id && r.enabled));
}

function SwitchRow({ name, label, desc, on, busy, warning, onPress, children }) {
  return (
    <div className="capability-row" data-capability={name} style={busy ? { opacity: 0.6 } : undefined}>
      <div className="capability-main">
        <div className="capability-text">
          <strong>{label}</strong>
          <div className="capability-desc">{desc}</div>
        </div>
        <span className={`badge${!busy && on ? ' badge-embraced' : ''}`}>
          {busy ? 'Setting up...' : on ? 'Enabled' : 'Disabled'}
        </span>
        <button
          type="button"
          className={`btn btn-sm ${on ? 'btn-danger' : 'btn-primary'}`}
          style={{ minWidth: 55 }}
          disabled={busy}
          onClick={onPress}
        >
          {busy ? '...' : on ? 'OFF' : 'ON'}
        </button>
      </div>
      {on && warning && <div className="capability-warning">{warning}</div>}
      {children}
    </div>
  );
}

// Switches of whole tool families: each flips fixed rules of the default rule set, and some
// also change the agent platform's settings and restart its gateway. Full system access is
// granted only after the word CONFIRM is typed.
export function ToolCapabilities({ rules, reload, showError }) {
  const [confirming, setConfirming] = useState(false);
  const [typed, setTyped] = useState('');
  const [deadline, setDeadline] = useState(null);
  const [countdown, setCountdown] = useState('');
  const [chooser, setChooser] = useState(false);
  const [browserBusy, setBrowserBusy] = useState(false);
  const [voice, setVoice] = useState('en-US-MichelleNeural');
  const [voiceBusy, setVoiceBusy] = useState(false);
  const { alive } = useLoad(getTtsVoice, (v) => typeof v === 'string' && v && setVoice(v));

  // The web-access countdown: at once, then every 15 s while a deadline is set.
  usePoll(
    () => {
      const left = deadline - Date.now();
      if (left <= 0) {
        setDeadline(null);
        setCountdown('');
        Promise.allSettled([setOnlineMode('local'), ...WEB_IDS.map((id) => toggleRule(id, false))]).then(
          () => alive.current && reload(),
        );
        return;
      }
      setCountdown(remainingText(left));
    },
    15000,
    { enabled: deadline !== null, firstMs: 0, deps: [deadline] },
  );

  const flip = async (row, next) => {
    const content = document.querySelector('.content');
    const scroll = content?.scrollTop ?? 0;
    try {
      await Promise.all(row.ids.map((id) => toggleRule(id, next)));
    } catch (err) {
      showError(errorText(err));
      return;
    }
    await reload();
    if (row.group && content) content.scrollTop = scroll;
  };

  const press = (row, on) => {
    if (!on && row.confirm) {
      setTyped('');
      setConfirming(true);
      return;
    }
    flip(row, !on);
  };

  const webOn = rowOn(rules, WEB_IDS);

  const webChoose = async (seconds) => {
    try {
      await Promise.all(WEB_IDS.map((id) => toggleRule(id, true)));
    } catch (err) {
      showError(errorText(err));
      return;
    }
    await setOnlineMode('everything', seconds ?? undefined).catch(() => {});
    setDeadline(seconds === null ? null : Date.now() + seconds * 1000);
    setChooser(false);
    await reload();
  };

  const webOff = async () => {
    try {
      await Promise.all(WEB_IDS.map((id) => toggleRule(id, false)));
    } catch (err) {
      showError(errorText(err));
      return;
    }
    await setOnlineMode('local').catch(() => {});
    setDeadline(null);
    setCountdown('');
    setChooser(false);
    localStorage.removeItem(VERIFIED_KEY);
    await reload();
  };

  const browserOn = rowOn(rules, ['toggle-browser']);
  const browserPress = async () => {
    const next = !browserOn;
    if (next) setBrowserBusy(true);
    try {
      await setBrowserDriver({ useExistingSession: next });
      await toggleRule('toggle-browser', next);
      await restartGateway();
    } catch (err) {
      showError(errorText(err));
    }
    if (alive.current) setBrowserBusy(false);
    await reload();
  };

  const chooseVoice = async (v) => {
    setVoice(v);
    setVoiceBusy(true);
    try {
      await saveTtsVoice({ voice: v });
      await restartGateway();
    } catch (err) {
      showError(errorText(err));
    }
    if (alive.current) setVoiceBusy(false);
  };

  const rowFor = (key) => ROWS.find((r) => r.key === key);
  const simple = (row) => {
    const on = rowOn(rules, row.ids);
    return (
      <SwitchRow
        key={row.key}
        name={row.key}
        label={row.label}
        desc={row.desc}
        on={on}
        warning={row.warning}
        onPress={() => press(row, on)}
      >
        {row.confirm && confirming && !on && (
          <div className="capability-confirm">
            <div>
              Type <strong>CONFIRM</strong> (case-sensitive) to give your AI full system access.
            </div>
            <input
              className="input"
              aria-label="Type CONFIRM"
              value={typed}
              placeholder="Type CONFIRM"
              onChange={(e) => setTyped(e.target.value)}
            />
            <button
              type="button"
              className="btn btn-danger btn-sm"
              disabled={typed !== 'CONFIRM'}
              onClick={() => {
                setConfirming(false);
                flip(row, true);
              }}
            >
              Enable
            </button>
            <button type="button" className="btn btn-secondary btn-sm" onClick={() => setConfirming(false)}>
              Cancel
            </button>
          </div>
        )}
      </SwitchRow>
    );
  };

  return (
    <div className="card capabilities">
      <h3>Tool Capabilities</h3>

      <div className="capability-row" data-capability="websearch">
        <div className="capability-main">
          <div className="capability-text">
            <strong>Web Search</strong>
            <div className="capability-desc">
              Lets your AI search the web for current information. Requires a Brave API key.
            </div>
          </div>
          <span className="web-status" style={{ color: webOn ? '#2ecc71' : '#e74c3c' }}>
            {!webOn ? '🔴 Off' : deadline !== null ? `🟢 On (turns off in ${countdown})` : '🟢 On (Always On)'}
          </span>
          <button
            type="button"
            className={`btn btn-sm ${webOn ? 'btn-danger' : 'btn-primary'}`}
            style={{ minWidth: 55 }}
            onClick={webOn ? webOff : () => setChooser(true)}
          >
            {webOn ? 'OFF' : 'ON'}
          </button>
        </div>
        {chooser && !webOn && (
          <div className="duration-chooser">
            <span>How long should web access be enabled?</span>
            {DURATIONS.map(([label, seconds]) => (
              <button key={label} type="button" className="btn btn-secondary btn-sm" onClick={() => webChoose(seconds)}>
                {label}
              </button>
            ))}
            <button type="button" className="btn btn-muted btn-sm" onClick={() => setChooser(false)}>
              Cancel
            </button>
          </div>
        )}
      </div>

      <SwitchRow
        name="browser"
        label="Browser"
        desc={
          browserBusy
            ? 'Connecting to your Chrome browser...'
            : "Connects your AI to your Chrome browser so it can browse, fill forms, and interact with sites you're logged into. Before switching it on, open chrome://inspect/#remote-debugging in Chrome and allow remote debugging."
        }
        on={browserOn}
        busy={browserBusy}
        warning="⚠️ Browser control is active. Your AI can access your Chrome browser and any sites you're logged into."
        onPress={browserPress}
      />

      {simple(rowFor('tts'))}

      <div className="capability-row voice-row" data-capability="voice">
        <div className="capability-main">
          <div className="capability-text">
            <strong>Agent Voice</strong>
          </div>
          {voiceBusy && <span className="capability-desc">Restarting...</span>}
          <select
            className="select"
            style={{ maxWidth: 280 }}
            aria-label="Agent Voice"
            value={voice}
            disabled={voiceBusy}
            onChange={(e) => chooseVoice(e.target.value)}
          >
            {VOICES.map(([id, label]) => (
              <option key={id} value={id}>
                {label}
              </option>
            ))}
          </select>
        </div>
      </div>

      {['canvas', 'agents', 'docs', 'advanced'].map((key) => simple(rowFor(key)))}
    </div>
  );
}
