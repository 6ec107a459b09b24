// What the channel cards show, from the native answers: pure, so the rules are tested alone.

export const STEP_ROWS = [
  ['plugin_enabled', 'Channel set up'],
  ['credentials_saved', 'Bot token saved'],
  ['gateway_running', 'Background service running'],
  ['runtime_active', 'Connected'],
  ['test_message_received', 'Recent message activity'],
];

export function stepRows(steps, channel) {
  if (!steps) return [];
  return STEP_ROWS.map(([key, label]) => ({
    key,
    label: key === 'credentials_saved' && channel === 'whatsapp' ? 'Session credentials saved' : label,
    met: steps[key] === true,
  }));
}

export const allMet = (steps) => !!steps && STEP_ROWS.every(([key]) => steps[key] === true);

const CHANNEL_NAMES = { telegram: 'Telegram', whatsapp: 'WhatsApp', discord: 'Discord' };
export const channelName = (channel) => CHANNEL_NAMES[channel];

// The probe's next step names the channel as the probe was asked ("telegram is connected!",
// "Your telegram bot token ..."); the card shows the channel's own name there.
export function nextActionText(text, channel) {
  if (typeof text !== 'string') return null;
  const name = CHANNEL_NAMES[channel];
  if (!name) return text;
  if (text.startsWith(`${channel} `)) return name + text.slice(channel.length);
  const token = `Your ${channel} bot token `;
  if (text.startsWith(token)) return `Your ${name} bot token ${text.slice(token.length)}`;
  return text;
}

// Badge of the Telegram card: [text, tone].
export function telegramBadge(checking, phase) {
  if (phase === 'connected') return ['Connected', 'success'];
  if (checking && phase === 'not_connected') return ['Checking...', 'info'];
  const table = {
    waiting: ['Waiting for You', 'info'],
    needs_attention: ['Needs Attention', 'warning'],
    expired: ['Timed Out', 'warning'],
    not_connected: ['Not Connected', 'muted'],
  };
  const [text, tone] = table[phase] ?? table.not_connected;
  return [text, checking ? 'info' : tone];
}

// The WhatsApp card needs attention when its own message says something failed.
export function whatsappNeedsAttention(message) {
  return !!message && ['not connected', 'not confirmed', 'failed'].some((s) => message.includes(s));
}

export function whatsappBadge({ connected, checking, phase, message }) {
  if (connected) return ['Connected', 'success'];
  if (checking) return ['Checking...', 'info'];
  if (phase === 'pairing') return ['Pairing', 'info'];
  if (phase === 'confirm') return ['Confirming', 'info'];
  if (whatsappNeedsAttention(message)) return ['Needs Attention', 'warning'];
  return ['Not Connected', 'muted'];
}

// The pairing command's answer: its first line is the message, what follows the first blank
// line is the login's own output (the QR block and the pairing code).
export function splitPairingAnswer(text) {
  const s = typeof text === 'string' ? text : '';
  const cut = s.indexOf('\n\n');
  if (cut < 0) return { message: s, output: '' };
  return { message: s.slice(0, cut), output: s.slice(cut + 2) };
}

// What the card says of the login as it follows it: nothing while it runs.
export function loginNote(progress) {
  switch (progress?.state) {
    case 'linked':
      return 'Your phone is linked. Click Yes to finish.';
    case 'failed':
      return `The WhatsApp login failed${progress.exit ? ` (${progress.exit})` : ''}. Click No, then try pairing again.`;
    case 'ended':
      return 'The WhatsApp login was ended before the phone linked. Click No, then try pairing again.';
    default:
      return null;
  }
}

// "Approved 4242 (@ann)" from an onboarding answer that approved someone.
export function approvedText(status) {
  const sender = status?.approved?.sender;
  return sender ? `Paired with Telegram user ${sender}.` : null;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The status check both cards run: a probe, and a second one 4 s later when the credentials
// are there but the channel is not up yet. Resolves {report} or {error}.
export async function statusCheck(probe, channel, wait = sleep) {
  let first;
  try {
    first = await probe({ channel });
  } catch (err) {
    return { error: err };
  }
  if (first?.steps?.runtime_active !== true && first?.steps?.credentials_saved === true) {
    await wait(4000);
    try {
      return { report: await probe({ channel }) };
    } catch {
      return { report: first };
    }
  }
  return { report: first };
}
