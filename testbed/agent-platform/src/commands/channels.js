import fs from "node:fs";
import path from "node:path";
import { parseArgs } from "../cli.js";
import { credentialsDir } from "../paths.js";
import { writeJsonAtomic } from "../jsonfile.js";
import { out, err } from "../io.js";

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

export function channelsLogin(argv, env) {
  const channel = channelArg(argv, "Usage: dravimor channels login --channel <id> [--verbose]\n");
  if (channel === undefined) return 1;
  if (channel !== "whatsapp") {
    err(`Channel ${channel} does not support login\n`);
    return 1;
  }
  out("Scan this QR code with WhatsApp (stand-in: linking at once)\n");
  out("  ▄▄▄▄▄ ▄ ▄ ▄▄▄▄▄\n  █ ▄ █ ▀▄▀ █ ▄ █\n  █▄▄▄█ ▄▀▄ █▄▄▄█\n");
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
