import crypto from "node:crypto";
import fs from "node:fs";
import { knobs } from "../knobs.js";
import path from "node:path";
import { parseArgs } from "../cli.js";
import { credentialsDir } from "../paths.js";
import { writeJsonAtomic } from "../jsonfile.js";
import { out, err, flood } from "../io.js";

// Only WhatsApp links through the command line; other channels use tokens in config.
function sessionDir(env) {
  return path.join(credentialsDir(env), "whatsapp", "default");
}

function channelArg(argv, usage) {
  const { flags } = parseArgs(argv, ["channel"]);
  if (typeof flags.channel !== "string") {
    err(usage);
    return undefined;
  }
  return flags.channel;
}

function linkCode() {
  const alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  let code = "";
  for (const b of crypto.randomBytes(8)) code += alphabet[b % alphabet.length];
  return `${code.slice(0, 4)}-${code.slice(4)}`;
}

export async function channelsLogin(argv, env) {
  const channel = channelArg(argv, "Usage: dravimor channels login --channel <id> [--verbose]\n");
  if (channel === undefined) return 1;
  if (channel !== "whatsapp") {
    err(`Channel ${channel} does not support login\n`);
    return 1;
  }
  const qrAfter = knobs(env).whatsappQrAfterMs;
  if (qrAfter > 0) {
    out("Waiting for QR code...\n");
    await new Promise((r) => setTimeout(r, qrAfter));
  }
  out("Scan this QR code with WhatsApp (Linked devices > Link a device):\n");
  out("  ▄▄▄▄▄ ▄ ▄ ▄▄▄▄▄\n  █ ▄ █ ▀▄▀ █ ▄ █\n  █▄▄▄█ ▄▀▄ █▄▄▄█\n");
  out(`Or link with phone number instead and enter this pairing code: ${linkCode()}\n`);
  out("Waiting for the phone...\n");
  if (knobs(env).flood) return flood();
  await new Promise((r) => setTimeout(r, knobs(env).whatsappLinkAfterMs));
  writeJsonAtomic(
    path.join(sessionDir(env), "creds.json"),
    { registered: true, me: { id: "stand-in@s.whatsapp.net" }, createdAt: new Date().toISOString() },
    0o600,
  );
  out("WhatsApp linked.\n");
  return 0;
}

export function channelsLogout(argv, env) {
  const channel = channelArg(argv, "Usage: dravimor channels logout --channel <id>\n");
  if (channel === undefined) return 1;
  if (channel !== "whatsapp") {
    err(`Channel ${channel} does not support logout\n`);
    return 1;
  }
  const dir = path.join(credentialsDir(env), "whatsapp");
  if (!fs.existsSync(dir)) {
    out("No whatsapp session found.\n");
    return 0;
  }
  fs.rmSync(dir, { recursive: true, force: true });
  out("Logged out of whatsapp.\n");
  return 0;
}
