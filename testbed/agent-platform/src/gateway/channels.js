// Messaging channels of the gateway. Telegram talks to the Bot API at
// DRAVIMOR_STUB_TELEGRAM_API (a loopback fake in tests; without it there is no network in this
// build); WhatsApp runs on the session that "channels login" saved. Log lines:
// "[<channel>] provider started: ...", "[<channel>] provider stopped: ...",
// "[<channel>] inbound message from <sender>".
import crypto from "node:crypto";
import path from "node:path";
import { credentialsDir } from "../paths.js";
import { readJson, writeJsonAtomic, isObject } from "../jsonfile.js";
import { scoped } from "./log.js";

function enabled(config, name) {
  const entry = config?.plugins?.entries?.[name];
  return isObject(entry) && entry.enabled === true;
}

function pairingCode() {
  const alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  let code = "";
  for (const b of crypto.randomBytes(8)) code += alphabet[b % alphabet.length];
  return code;
}

class Telegram {
  constructor(env, base, token) {
    this.env = env;
    this.base = base;
    this.token = token;
    this.log = scoped("telegram");
    // Updates already seen stay seen across restarts, as the Bot API's confirmed offset does.
    this.offsetFile = path.join(credentialsDir(env), "telegram-update-offset.json");
    this.offset = Number(readJson(this.offsetFile).value?.offset ?? 0) || 0;
    this.stopped = false;
  }

  async #call(method, query = "") {
    const res = await fetch(`${this.base}/bot${this.token}/${method}${query}`, { signal: AbortSignal.timeout(5000) });
    const body = await res.json().catch(() => ({}));
    return { status: res.status, body };
  }

  async start() {
    try {
      const me = await this.#call("getMe");
      if (me.status !== 200 || me.body.ok !== true) {
        this.log.info(`provider stopped: getMe answered ${me.status}`);
        return;
      }
      if (this.stopped) return;
      this.log.info(`provider started: polling as @${me.body.result?.username ?? "bot"}`);
      this.timer = setInterval(() => this.#poll().catch((e) => this.log.warn(`getUpdates failed: ${e.message}`)), 500);
    } catch (e) {
      this.log.info(`provider stopped: Bot API unreachable (${e.name})`);
    }
  }

  async #poll() {
    if (this.busy) return;
    this.busy = true;
    try {
      const r = await this.#call("getUpdates", `?offset=${this.offset}&timeout=0`);
      const updates = Array.isArray(r.body.result) ? r.body.result : [];
      for (const u of updates) {
        this.offset = Math.max(this.offset, (u.update_id ?? 0) + 1);
        const from = u.message?.from;
        if (from && from.id !== undefined) this.#inbound(from);
      }
      if (updates.length > 0) writeJsonAtomic(this.offsetFile, { offset: this.offset }, 0o600);
    } finally {
      this.busy = false;
    }
  }

  // A sender not on the allow list gets a pairing request; an allowed one is a message.
  #inbound(from) {
    const dir = credentialsDir(this.env);
    const sender = String(from.id);
    const allow = readJson(path.join(dir, "telegram-default-allowFrom.json")).value;
    if (isObject(allow) && Array.isArray(allow.allowFrom) && allow.allowFrom.includes(sender)) {
      this.log.info(`inbound message from ${sender}`);
      return;
    }
    const file = path.join(dir, "telegram-pairing.json");
    const doc = readJson(file).value;
    const requests = isObject(doc) && Array.isArray(doc.requests) ? doc.requests : [];
    if (!requests.some((r) => r.id === sender)) {
      requests.push({
        id: sender,
        code: pairingCode(),
        createdAt: new Date().toISOString(),
        meta: { username: from.username, firstName: from.first_name },
      });
      writeJsonAtomic(file, { version: 1, requests }, 0o600);
    }
    this.log.info(`pairing request from ${sender}`);
  }

  stop() {
    this.stopped = true;
    clearInterval(this.timer);
    this.log.info("provider stopped: gateway reloading or stopping");
  }
}

class WhatsApp {
  constructor(env, offline) {
    this.env = env;
    this.offline = offline;
    this.log = scoped("whatsapp");
  }

  start() {
    const creds = path.join(credentialsDir(this.env), "whatsapp", "default", "creds.json");
    const saved = readJson(creds).value;
    if (!isObject(saved) || saved.registered !== true) {
      this.log.info("provider stopped: not linked (run channels login --channel whatsapp)");
      return;
    }
    if (this.offline) {
      this.log.info("provider stopped: the phone did not accept the session (DRAVIMOR_STUB_WHATSAPP_OFFLINE)");
      return;
    }
    this.running = true;
    this.log.info(`provider started: listening as ${saved.me?.id ?? "unknown"}`);
  }

  stop() {
    if (this.running) this.log.info("provider stopped: gateway reloading or stopping");
  }
}

export function startChannels(config, env, knobs) {
  const runners = [];
  const log = scoped("gateway");
  if (enabled(config, "telegram")) {
    const token = env.TELEGRAM_BOT_TOKEN ?? "";
    if (token === "") log.info("telegram enabled but TELEGRAM_BOT_TOKEN is not in the environment");
    else if (!knobs.telegramApi) log.info("telegram enabled (no network in this build)");
    else runners.push(new Telegram(env, knobs.telegramApi, token));
  }
  if (enabled(config, "whatsapp")) runners.push(new WhatsApp(env, knobs.whatsappOffline));
  for (const r of runners) r.start();
  return { stop: () => runners.forEach((r) => r.stop()) };
}
