import path from "node:path";
import { parseArgs } from "../cli.js";
import { credentialsDir } from "../paths.js";
import { readJson, writeJsonAtomic, isObject } from "../jsonfile.js";
import { out, err } from "../io.js";
import { knobs } from "../knobs.js";

const CHANNEL = /^[a-z0-9-]{1,32}$/;

// Pending requests live in state/credentials/<channel>-pairing.json; approved senders in
// <channel>-default-allowFrom.json (account "default"). The channel name becomes part of a file name, hence the check.
function files(channel, env) {
  const dir = credentialsDir(env);
  return {
    pending: path.join(dir, `${channel}-pairing.json`),
    allow: path.join(dir, `${channel}-default-allowFrom.json`),
  };
}

function readRequests(file) {
  const r = readJson(file);
  if (!isObject(r.value) || !Array.isArray(r.value.requests)) return [];
  return r.value.requests.filter((x) => isObject(x) && typeof x.code === "string");
}

export function pairingList(argv, env) {
  const { words, flags } = parseArgs(argv);
  if (words.length !== 1 || !CHANNEL.test(words[0])) {
    err("Usage: dravimor pairing list <channel> [--json]\n");
    return 1;
  }
  const channel = words[0];
  const requests = readRequests(files(channel, env).pending).map((r) => ({
    id: r.id,
    code: r.code,
    status: "pending",
    createdAt: r.createdAt,
    meta: r.meta ?? {},
  }));
  if (flags.json) {
    out(`${JSON.stringify(requests, null, 2)}\n`);
  } else if (requests.length === 0) {
    out(`No pending ${channel} pairing requests.\n`);
  } else {
    out(`${requests.map((r) => `Pending: ${r.code}`).join("\n")}\n`);
  }
  return 0;
}

export function pairingApprove(argv, env) {
  const { words } = parseArgs(argv);
  if (words.length !== 2 || !CHANNEL.test(words[0])) {
    err("Usage: dravimor pairing approve <channel> <code>\n");
    return 1;
  }
  const [channel, rawCode] = words;
  const refusal = knobs(env).pairingApproveRefusal;
  if (refusal) {
    err(`${refusal}\n`);
    return 1;
  }
  const code = rawCode.trim().toUpperCase();
  const f = files(channel, env);
  const requests = readRequests(f.pending);
  const hit = requests.find((r) => r.code.toUpperCase() === code);
  if (!hit) {
    err(`No pending pairing request found for code: ${rawCode}\n`);
    return 1;
  }
  const allowDoc = readJson(f.allow).value;
  const allowFrom = isObject(allowDoc) && Array.isArray(allowDoc.allowFrom) ? allowDoc.allowFrom : [];
  const sender = String(hit.id ?? code);
  if (!allowFrom.includes(sender)) allowFrom.push(sender);
  writeJsonAtomic(f.allow, { version: 1, allowFrom }, 0o600);
  writeJsonAtomic(f.pending, { version: 1, requests: requests.filter((r) => r !== hit) }, 0o600);
  out(`Approved ${channel} sender ${sender}.\n`);
  return 0;
}
