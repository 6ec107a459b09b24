import { useState } from 'react';
import { useLoad } from '../../hooks/useLoad.js';
import { openUrl } from '../../native/bridge.js';
import { errorText } from '../../native/errors.js';
import { listVaultEntries, restartGateway, saveVaultEntry, testBraveSearchKey } from '../../native/commands.js';

export const VERIFIED_KEY = 'quenmarle-web-search-verified';

// The web-search provider's pages; settings of the product, not of the user.
export const BRAVE_DASHBOARD_URL = 'https://api-dashboard.search.brave.com/app/keys';
export const BRAVE_PLANS_URL = 'https://api-dashboard.search.brave.com/app/plans';

export function readVerified() {
  try {
    const record = JSON.parse(localStorage.getItem(VERIFIED_KEY) ?? 'null');
    return record && record.verified === true ? record : null;
  } catch {
    return null;
  }
}

function storeVerified(message, testedAt) {
  localStorage.setItem(VERIFIED_KEY, JSON.stringify({ verified: true, message, testedAt }));
}

const BADGES = {
  connected: ['Connected', 'badge-ok'],
  saved: ['Saved (Restart Required)', 'badge-warning'],
  invalid: ['Invalid Key', 'badge-error'],
  error: ['Error', 'badge-error'],
};

const STEPS = [
  [
    'Open Brave Dashboard',
    "Create a free Brave account if you don't have one. The dashboard is where you manage API keys.",
  ],
  [
    'Create Web Search API key',
    "In the Brave API dashboard, click 'Add API key' and select the Web Search plan (free tier available).",
  ],
  ['Copy and paste your key', 'Copy the full API key from Brave and paste it into the field below.'],
  ['Save Key', 'Quenmarle stores your key securely in an encrypted vault. It is never written to config files.'],
  ['Test Web Search', 'Runs a quick test search to verify everything works end-to-end.'],
];

export function stepDone(n, step, status) {
  const stored = status === 'saved' || status === 'connected';
  if (n === 1) return step > 1;
  if (n === 2) return step > 2;
  if (n === 3 || n === 4) return stored;
  return status === 'connected';
}

// Getting, storing and testing the web-search key. Every outcome is shown on the card itself.
export function WebSearchCard() {
  const [key, setKey] = useState('');
  const [shown, setShown] = useState(false);
  const [saving, setSaving] = useState(false);
  const [testing, setTesting] = useState(false);
  const [restarting, setRestarting] = useState(false);
  const [status, setStatus] = useState('missing');
  const [message, setMessage] = useState('Add your Brave API key to enable web search.');
  const [success, setSuccess] = useState(null);
  const [step, setStep] = useState(1);
  // A key verified before is shown as it was; a stored one is tested at once.
  const { alive } = useLoad(
    async () => {
      const verified = readVerified();
      return { verified, entries: verified ? null : await listVaultEntries() };
    },
    ({ verified, entries }) => {
      if (verified) {
        const text = verified.message || 'Web Search is verified and working.';
        setStatus('connected');
        setMessage(text);
        setSuccess(text);
        setStep(5);
        return;
      }
      const stored = (entries ?? []).some((e) => (e.env_var ?? e.key) === 'BRAVE_API_KEY' && e.has_value === true);
      if (stored) autoTest();
    },
  );

  const runTest = async () => {
    const r = await testBraveSearchKey();
    if (!alive.current) return null;
    setStatus(r?.status);
    setMessage(r?.message);
    return r;
  };

  const autoTest = async () => {
    setStatus('saved');
    setMessage('Key found. Auto-testing connection...');
    setStep(5);
    setTesting(true);
    try {
      const r = await runTest();
      if (r?.status === 'connected') {
        const text = r.test_query
          ? `Web Search verified. Test query: "${r.test_query}"`
          : 'Web Search is verified and working.';
        setSuccess(text);
        storeVerified(text, r.tested_at);
      }
    } catch {
      if (alive.current) {
        setStatus('saved');
        setMessage('Key saved. Click Test Web Search to verify the connection.');
      }
    }
    if (alive.current) setTesting(false);
  };

  const save = async () => {
    const trimmed = key.trim();
    if (!trimmed) return;
    setSaving(true);
    setSuccess(null);
    try {
      await saveVaultEntry({ envVar: 'BRAVE_API_KEY', value: trimmed, label: 'Brave Search API key' });
    } catch (err) {
      setMessage(`Failed to save: ${errorText(err)}`);
      setSaving(false);
      return;
    }
    setKey('');
    setShown(false);
    setSaving(false);
    setStatus('saved');
    setMessage('Key saved securely. Restarting gateway...');
    setStep(5);
    setRestarting(true);
    try {
      await restartGateway();
    } catch {
      setRestarting(false);
      setStatus('saved');
      setMessage('Key saved. Gateway restart failed -- click Restart Gateway, then Test Web Search.');
      return;
    }
    setRestarting(false);
    setMessage('Gateway restarted. Verifying connection...');
    setTesting(true);
    try {
      const r = await runTest();
      if (r?.status === 'connected') {
        setSuccess(r.message);
        storeVerified(r.message, r.tested_at);
      }
    } catch (err) {
      setStatus('error');
      setMessage(`Verification failed: ${errorText(err)}`);
    }
    setTesting(false);
  };

  const test = async () => {
    setTesting(true);
    setSuccess(null);
    try {
      const r = await runTest();
      if (r?.status === 'connected') {
        const text = `Test search worked. Web Search is ready. ${
          r.test_query ? `Test query: "${r.test_query}" at ${r.tested_at ?? 'now'}` : ''
        }`;
        setSuccess(text);
        storeVerified(text, r.tested_at);
      }
    } catch (err) {
      setStatus('error');
      setMessage(`Test failed: ${errorText(err)}`);
    }
    setTesting(false);
  };

  const restart = async () => {
    setRestarting(true);
    setSuccess(null);
    try {
      await restartGateway();
      setStatus('saved');
      setMessage('Gateway restarted. Click Test Web Search to verify.');
    } catch (err) {
      setMessage(`Gateway restart failed: ${errorText(err)}`);
    }
    setRestarting(false);
  };

  const [badgeText, badgeClass] = BADGES[status] ?? ['Missing', ''];

  return (
    <div className="card web-search-card">
      <h3>Web Search (Brave)</h3>
      <p className="card-desc">
        Let your AI look up fresh info from the web (news, docs, quick fact checks). Follow the steps below to set up a
        Brave Web Search API key.
      </p>
      <div className="web-search-status">
        <span className={`badge ${badgeClass}`}>{badgeText}</span> <span className="small">{message}</span>
      </div>
      {success && <div className="web-search-success">{success}</div>}
      <div className="guide-box">
        <strong className="small">Get Brave Key</strong>
        {STEPS.map(([label, hint], i) => {
          const n = i + 1;
          const done = stepDone(n, step, status);
          return (
            <div key={n} className="guide-step" style={done ? { opacity: 0.6 } : undefined}>
              <span
                className="guide-number"
                style={{ background: done ? '#2ecc71' : n === step ? 'var(--accent)' : 'var(--border-light)' }}
              >
                {done ? '✓' : n}
              </span>
              <div>
                <div className="small" style={{ fontWeight: 600 }}>
                  {label}
                </div>
                <div className="help-text">{hint}</div>
              </div>
            </div>
          );
        })}
      </div>
      <div>
        <button
          type="button"
          className="btn btn-secondary btn-sm"
          onClick={() => {
            openUrl(BRAVE_DASHBOARD_URL).catch(() => {});
            if (step < 2) setStep(2);
          }}
        >
          Open Brave Dashboard
        </button>
      </div>
      <div className="key-row">
        <div className="key-field">
          <input
            className="input"
            type={shown ? 'text' : 'password'}
            placeholder="Paste your Brave API key"
            value={key}
            onChange={(e) => {
              setKey(e.target.value);
              if (step < 4) setStep(3);
            }}
          />
          <button type="button" className="btn btn-xs btn-muted" onClick={() => setShown((v) => !v)}>
            {shown ? 'Hide' : 'Show'}
          </button>
        </div>
        <button
          type="button"
          className="btn btn-primary btn-sm"
          disabled={saving || restarting || key.trim() === ''}
          onClick={save}
        >
          {saving ? 'Saving...' : restarting ? 'Restarting...' : 'Save Key'}
        </button>
      </div>
      <div className="key-row">
        <button type="button" className="btn btn-secondary btn-sm" disabled={testing || restarting} onClick={test}>
          {testing ? 'Testing...' : 'Test Web Search'}
        </button>
        {(status === 'saved' || status === 'error') && (
          <button type="button" className="btn btn-secondary btn-sm" disabled={restarting} onClick={restart}>
            {restarting ? 'Restarting...' : 'Restart Gateway'}
          </button>
        )}
      </div>
      {status === 'invalid' && (
        <p className="small" style={{ color: '#e67e22' }}>
          <strong>Need help?</strong> Make sure your Brave API plan includes "Web Search". Free plans are available at{' '}
          <span
            role="link"
            style={{ textDecoration: 'underline', cursor: 'pointer' }}
            onClick={() => openUrl(BRAVE_PLANS_URL).catch(() => {})}
          >
            Brave API Subscriptions
          </span>
          . If you just created your key, wait a few seconds for it to activate.
        </p>
      )}
    </div>
  );
}
