import { useState } from 'react';
import { toggleRule } from '../shell/api.js';
import { errorText } from '../shell/shellOps.js';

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

// Switches of whole tool families: each flips fixed rules of the default rule set.
// Full system access is granted only after the word CONFIRM is typed.
export function ToolCapabilities({ rules, reload, showError }) {
  const [confirming, setConfirming] = useState(false);
  const [typed, setTyped] = useState('');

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

  return (
    <div className="card capabilities">
      <h3>Tool Capabilities</h3>
      {ROWS.map((row) => {
        const on = rowOn(rules, row.ids);
        return (
          <div key={row.key} className="capability-row" data-capability={row.key}>
            <div className="capability-main">
              <div className="capability-text">
                <strong>{row.label}</strong>
                <div className="capability-desc">{row.desc}</div>
              </div>
              <span className={`badge${on ? ' badge-embraced' : ''}`}>{on ? 'Enabled' : 'Disabled'}</span>
              <button
                type="button"
                className={`btn btn-sm ${on ? 'btn-danger' : 'btn-primary'}`}
                style={{ minWidth: 55 }}
                onClick={() => press(row, on)}
              >
                {on ? 'OFF' : 'ON'}
              </button>
            </div>
            {on && row.warning && <div className="capability-warning">{row.warning}</div>}
            {row.confirm && confirming && !on && (
              <div className="capability-confirm">
                <div>
                  Type <strong>CONFIRM</strong> to give your AI full system access.
                </div>
                <input
                  className="input"
                  aria-label="Type CONFIRM"
                  value={typed}
                  placeholder="CONFIRM"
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
          </div>
        );
      })}
    </div>
  );
}
