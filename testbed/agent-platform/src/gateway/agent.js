// The scripted agent: no model, it echoes chat messages and runs the tool a message
// asks for ("/tool <name> <json params>") through the plugin hooks.
import fs from "node:fs";
import path from "node:path";
import crypto from "node:crypto";
import { authProfilesFile, sessionsDir } from "../paths.js";
import { readJson, writeJsonAtomic, isObject } from "../jsonfile.js";
import { TOOLS } from "./tools.js";
import { scoped } from "./log.js";
import { knobs } from "../knobs.js";

const MAX_REPLY = 4000;
export const ERROR_AFTER_RUN = "Stand-in agent could not save the session after its reply";
const SESSION_ID = /^[A-Za-z0-9_-]{1,64}$/;

export function parseToolRequest(text) {
  const m = /^\/tool\s+(\S+)\s*([\s\S]*)$/.exec(text.trim());
  if (!m) return undefined;
  const raw = m[2].trim();
  if (raw === "") return { name: m[1], params: {} };
  try {
    const params = JSON.parse(raw);
    if (params === null || typeof params !== "object" || Array.isArray(params)) {
      return { error: "tool params must be a JSON object" };
    }
    return { name: m[1], params };
  } catch (e) {
    return { error: `bad tool params: ${e.message}` };
  }
}

function textMessage(role, text, extra = {}) {
  return {
    role,
    content: [{ type: "text", text }],
    timestamp: Date.now(),
    __dravimor: { id: crypto.randomUUID() },
    ...extra,
  };
}

function clip(s) {
  return s.length > MAX_REPLY ? `${s.slice(0, MAX_REPLY)}…` : s;
}

// The provider part of the configured primary model, and whether the agent holds a
// credential for it (config env, the gateway's own environment or an auth profile).
const PROVIDER_KEYS = { anthropic: "ANTHROPIC_API_KEY", google: "GOOGLE_API_KEY", openai: "OPENAI_API_KEY" };

function primaryModel(config) {
  const primary = config?.agents?.defaults?.model?.primary;
  return typeof primary === "string" && primary !== "" ? primary : undefined;
}

function hasCredential(provider, config, env) {
  const name = PROVIDER_KEYS[provider];
  if (name) {
    const fromConfig = isObject(config?.env) ? config.env[name] : undefined;
    if ((typeof fromConfig === "string" && fromConfig !== "") || (env[name] ?? "") !== "") return true;
  }
  const profiles = readJson(authProfilesFile(env)).value?.profiles;
  if (!isObject(profiles)) return false;
  return Object.entries(profiles).some(([key, p]) => {
    if (!isObject(p)) return false;
    const owner = typeof p.provider === "string" && p.provider !== "" ? p.provider : key.split(":")[0];
    const secret = p.type === "oauth" ? p.access : p.type === "api_key" ? p.key : undefined;
    return owner === provider && typeof secret === "string" && secret !== "";
  });
}

export class Agent {
  constructor({ env, plugins, broadcast, workspaceDir, config = () => ({}) }) {
    this.config = config;
    this.env = env;
    this.plugins = plugins;
    this.broadcast = broadcast;
    this.workspaceDir = workspaceDir;
    this.log = scoped("agent");
    this.sessions = new Map();
    this.runsByKey = new Map();
    this.seq = 0;
  }

  // sessions.json maps session keys to their ids; other writers (the desktop app) add
  // keys of their own to an entry, so every update re-reads and keeps them.
  #updateStore(key, change) {
    const file = path.join(sessionsDir(this.env), "sessions.json");
    const r = readJson(file);
    if (r.error !== undefined) {
      this.log.warn(`sessions.json unreadable (${r.error}); not updated`);
      return undefined;
    }
    const store = isObject(r.value) ? r.value : {};
    const entry = isObject(store[key]) ? store[key] : {};
    store[key] = change(entry);
    try {
      writeJsonAtomic(file, store, 0o600);
    } catch (e) {
      this.log.warn(`cannot write sessions.json: ${e.message}`);
    }
    return store[key];
  }

  #session(key) {
    let s = this.sessions.get(key);
    if (s) return s;
    const entry = this.#updateStore(key, (e) => ({
      ...e,
      sessionId: typeof e.sessionId === "string" && SESSION_ID.test(e.sessionId) ? e.sessionId : crypto.randomUUID(),
      updatedAt: typeof e.updatedAt === "number" ? e.updatedAt : Date.now(),
    }));
    const id = entry?.sessionId ?? crypto.randomUUID();
    const file = path.join(sessionsDir(this.env), `${id}.jsonl`);
    const messages = [];
    try {
      for (const line of fs.readFileSync(file, "utf8").split("\n")) {
        if (line.trim() === "") continue;
        try {
          messages.push(JSON.parse(line));
        } catch {
          // a torn last line after a crash; skip it
        }
      }
    } catch {
      // new session
    }
    s = { key, id, file, messages, queue: Promise.resolve() };
    this.sessions.set(key, s);
    return s;
  }

  ensureSession(key) {
    this.#session(key);
  }

  #append(s, msg) {
    s.messages.push(msg);
    try {
      fs.mkdirSync(path.dirname(s.file), { recursive: true });
      fs.appendFileSync(s.file, `${JSON.stringify(msg)}\n`);
    } catch (e) {
      this.log.warn(`cannot write transcript ${s.file}: ${e.message}`);
    }
  }

  #emit(s, runId, stream, data) {
    this.broadcast("agent", {
      runId: knobs(this.env).noRunIds ? undefined : runId,
      sessionKey: s.key,
      sessionId: s.id,
      stream,
      data,
      seq: ++this.seq,
      ts: Date.now(),
    });
  }

  history(key, limit = 200) {
    // Reading must not create a session.
    if (!this.sessions.has(key)) {
      const store = readJson(path.join(sessionsDir(this.env), "sessions.json")).value;
      if (!isObject(store) || !isObject(store[key])) return [];
    }
    const s = this.#session(key);
    return s.messages.slice(-Math.max(1, Math.min(limit, 1000)));
  }

  // Starts a run and returns at once; runs of one session go one after another.
  send({ sessionKey, message, idempotencyKey }) {
    if (idempotencyKey && this.runsByKey.has(idempotencyKey)) {
      return { runId: this.runsByKey.get(idempotencyKey), status: "in_flight" };
    }
    const runId = crypto.randomUUID();
    if (idempotencyKey) {
      this.runsByKey.set(idempotencyKey, runId);
      if (this.runsByKey.size > 1000) this.runsByKey.delete(this.runsByKey.keys().next().value);
    }
    const s = this.#session(sessionKey);
    s.queue = s.queue.then(() => this.#run(s, runId, message)).catch((e) => this.log.error(`run ${runId}: ${e.message}`));
    return knobs(this.env).noRunIds ? { status: "started" } : { runId, status: "started" };
  }

  async #run(s, runId, message) {
    this.#emit(s, runId, "lifecycle", { phase: "start" });
    this.#append(s, textMessage("user", message));
    const model = primaryModel(this.config());
    const provider = model?.split("/")[0];
    if (model && !hasCredential(provider, this.config(), this.env)) {
      // As a real agent would: no call to the provider without its key.
      this.#emit(s, runId, "error", { message: `No API key found for provider "${provider}" (model ${model})` });
      this.#emit(s, runId, "lifecycle", { phase: "end" });
      return;
    }
    let reply;
    const tool = parseToolRequest(message);
    if (tool?.error) reply = tool.error;
    else if (tool) reply = await this.#runTool(s, runId, tool.name, tool.params);
    else reply = model ? `Stand-in agent (${model}) received: ${message}` : `Stand-in agent received: ${message}`;
    reply = clip(reply);
    const gap = knobs(this.env).replyChunkMs;
    if (gap > 0) {
      // Word by word; the transcript gets the reply once it is whole.
      for (const word of reply.match(/\S+\s*/g) ?? []) {
        this.#emit(s, runId, "assistant", { delta: word });
        await new Promise((r) => setTimeout(r, gap));
      }
    } else {
      this.#emit(s, runId, "assistant", { delta: reply });
    }
    this.#append(s, textMessage("assistant", reply, { stopReason: "stop" }));
    this.#updateStore(s.key, (e) => ({ ...e, sessionId: s.id, updatedAt: Date.now() }));
    this.#emit(s, runId, "lifecycle", { phase: "end" });
    const { errorAfterRunWhile } = knobs(this.env);
    if (errorAfterRunWhile && fs.existsSync(errorAfterRunWhile)) {
      this.#emit(s, undefined, "error", { message: ERROR_AFTER_RUN });
    }
  }

  // An operator's direct tool call: the same hooks and tools as an agent's call, outside every
  // session (no transcript, no chat event) and without a model.
  async invokeTool(name, params) {
    const toolCallId = crypto.randomUUID();
    const runId = crypto.randomUUID();
    const ctx = { agentId: "main", runId, workspaceDir: this.workspaceDir };
    const verdict = await this.plugins.beforeToolCall({ toolName: name, params, toolCallId }, ctx);
    if (verdict.blocked) {
      this.log.info(`invoked tool ${name} blocked: ${verdict.reason}`);
      return { blocked: true, blockReason: verdict.reason };
    }
    const impl = TOOLS[name];
    const started = Date.now();
    let result;
    let error;
    try {
      result = impl ? await impl(verdict.params, ctx) : { noop: true, note: `no implementation for ${name}` };
    } catch (e) {
      error = e.message;
    }
    this.log.info(`invoked tool ${name} ${error === undefined ? "ran" : `failed: ${error}`}`);
    await this.plugins.emit(
      "after_tool_call",
      { toolName: name, params: verdict.params, toolCallId, result, error, durationMs: Date.now() - started },
      ctx,
    );
    return error === undefined ? { blocked: false, result } : { blocked: false, error };
  }

  async #runTool(s, runId, name, params) {
    const toolCallId = crypto.randomUUID();
    this.#append(s, {
      role: "assistant",
      content: [{ type: "toolCall", id: toolCallId, name, arguments: params }],
      stopReason: "toolUse",
      timestamp: Date.now(),
      __dravimor: { id: crypto.randomUUID() },
    });
    this.#emit(s, runId, "tool", { phase: "start", name, toolCallId, args: params });
    const ctx = { agentId: "main", sessionKey: s.key, sessionId: s.id, runId, workspaceDir: this.workspaceDir };
    const verdict = await this.plugins.beforeToolCall({ toolName: name, params, toolCallId }, ctx);
    let text;
    let isError = false;
    let result;
    if (verdict.blocked) {
      isError = true;
      text = `Tool ${name} was blocked: ${verdict.reason}`;
      this.log.info(`tool ${name} blocked: ${verdict.reason}`);
    } else {
      const impl = TOOLS[name];
      const started = Date.now();
      try {
        result = impl ? await impl(verdict.params, ctx) : { noop: true, note: `no implementation for ${name}` };
        text = `Tool ${name} ran: ${JSON.stringify(result)}`;
        this.log.info(`tool ${name} ran`);
      } catch (e) {
        isError = true;
        text = `Tool ${name} failed: ${e.message}`;
        this.log.info(`tool ${name} failed: ${e.message}`);
      }
      await this.plugins.emit(
        "after_tool_call",
        { toolName: name, params: verdict.params, toolCallId, result, error: isError ? text : undefined, durationMs: Date.now() - started },
        ctx,
      );
    }
    this.#emit(s, runId, "tool", { phase: "result", name, toolCallId, blocked: verdict.blocked, isError });
    this.#append(s, {
      role: "toolResult",
      toolCallId,
      toolName: name,
      content: [{ type: "text", text }],
      isError,
      timestamp: Date.now(),
      __dravimor: { id: crypto.randomUUID() },
    });
    return text;
  }
}
