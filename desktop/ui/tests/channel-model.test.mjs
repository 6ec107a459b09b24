import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  approvedText,
  nextActionText,
  splitPairingAnswer,
  statusCheck,
  stepRows,
  telegramBadge,
  whatsappBadge,
  whatsappNeedsAttention,
} from '../features/channels/channelModel.js';

test('Telegram badge: first match wins, checking keeps the info colours', () => {
  const cases = [
    [true, 'not_connected', ['Checking...', 'info']],
    [true, 'connected', ['Connected', 'success']],
    [false, 'connected', ['Connected', 'success']],
    [false, 'waiting', ['Waiting for You', 'info']],
    [false, 'needs_attention', ['Needs Attention', 'warning']],
    [true, 'needs_attention', ['Needs Attention', 'info']],
    [false, 'expired', ['Timed Out', 'warning']],
    [false, 'not_connected', ['Not Connected', 'muted']],
  ];
  for (const [checking, phase, want] of cases) assert.deepEqual(telegramBadge(checking, phase), want, phase);
});

test('WhatsApp: attention only from the card\'s own failure words', () => {
  for (const [message, want] of [
    ['Session saved but WhatsApp is not connected yet. Restart the gateway or re-link.', true],
    ['Pairing was not confirmed by the runtime. Try pairing again.', true],
    ["Verification failed. Use 'Check Status' to diagnose.", true],
    ['Reconnect attempted but WhatsApp is still not active.', false],
    ['Pairing was not completed. Try again when ready.', false],
    [null, false],
  ]) {
    assert.equal(whatsappNeedsAttention(message), want, message);
  }
  assert.deepEqual(whatsappBadge({ connected: true, checking: true, phase: 'idle', message: 'failed' }), ['Connected', 'success']);
  assert.deepEqual(whatsappBadge({ connected: false, checking: false, phase: 'confirm', message: null }), ['Confirming', 'info']);
});

test('step rows name the WhatsApp session and need the value true', () => {
  const rows = stepRows({ plugin_enabled: true, credentials_saved: 'yes' }, 'whatsapp');
  assert.equal(rows[1].label, 'Session credentials saved');
  assert.equal(rows[1].met, false);
  assert.equal(rows[0].met, true);
  assert.equal(stepRows(null, 'telegram').length, 0);
  assert.equal(stepRows({}, 'telegram')[1].label, 'Bot token saved');
});

test('pairing answer: message, then the login output after the blank line', () => {
  assert.deepEqual(splitPairingAnswer('Started.\n\nQR\npairing code: ABCD-EFGH'), {
    message: 'Started.',
    output: 'QR\npairing code: ABCD-EFGH',
  });
  assert.deepEqual(splitPairingAnswer('Only a message'), { message: 'Only a message', output: '' });
  assert.equal(approvedText({ approved: { sender: '4242 (@ann)' } }), 'Paired with Telegram user 4242 (@ann).');
  assert.equal(approvedText({}), null);
});

test('status check probes again only for saved credentials without a runtime', async () => {
  const answers = [
    { steps: { credentials_saved: true, runtime_active: false } },
    { steps: { credentials_saved: true, runtime_active: true } },
  ];
  let calls = 0;
  const waits = [];
  const probe = async () => answers[calls++];
  const r = await statusCheck(probe, 'telegram', async (ms) => waits.push(ms));
  assert.equal(r.report.steps.runtime_active, true);
  assert.deepEqual(waits, [4000]);

  calls = 0;
  const failing = async () => {
    calls += 1;
    if (calls === 2) throw 'second failed';
    return answers[0];
  };
  assert.equal((await statusCheck(failing, 'telegram', async () => {})).report, answers[0]);
  const broken = await statusCheck(async () => Promise.reject('Unknown channel: x'), 'x', async () => {});
  assert.equal(broken.error, 'Unknown channel: x');
});

test('next step: the channel is named as the user knows it, the rest of the text unchanged', () => {
  for (const [text, channel, want] of [
    ['telegram is connected! Send a message to your bot to confirm everything works.', 'telegram',
      'Telegram is connected! Send a message to your bot to confirm everything works.'],
    ['telegram is ready. Everything is working.', 'telegram', 'Telegram is ready. Everything is working.'],
    ['discord isn\'t responding right now. Try restarting from the Services screen.', 'discord',
      'Discord isn\'t responding right now. Try restarting from the Services screen.'],
    ['whatsapp is not set up yet. Please run setup again from this screen.', 'whatsapp',
      'WhatsApp is not set up yet. Please run setup again from this screen.'],
    ["Your telegram bot token hasn't been saved yet. Enter it above to continue.", 'telegram',
      "Your Telegram bot token hasn't been saved yet. Enter it above to continue."],
    // Texts that already say it their way, or only mention it later, stay as they are.
    ['WhatsApp is connected! Send a message to confirm everything works.', 'whatsapp',
      'WhatsApp is connected! Send a message to confirm everything works.'],
    ["Velmoran's background service isn't running. Go to Services and start it.", 'telegram',
      "Velmoran's background service isn't running. Go to Services and start it."],
    ['telegramX is odd', 'telegram', 'telegramX is odd'],
    [undefined, 'telegram', null],
  ]) {
    assert.equal(nextActionText(text, channel), want, String(text));
  }
});
