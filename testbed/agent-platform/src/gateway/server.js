// The gateway: HTTP "/" and "/health", WebSocket "/ws", plugins and the agent.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { WebSocketServer } from "ws";
import { loadConfig } from "../config.js";
import { pidFile, stateDir, workspaceDir } from "../paths.js";
import { isObject } from "../jsonfile.js";
import { knobs } from "../knobs.js";
import { platformVersion } from "../version.js";
import { PluginHost } from "./plugin-host.js";
import { Agent } from "./agent.js";
import { ensureIdentity } from "./identity.js";
import { handleConnection, RequestError } from "./connection.js";
import { scoped } from "./log.js";
import { outAndWait } from "../io.js";
import { startChannels } from "./channels.js";

const MAIN_SESSION = "agent:main:main";
const MAX_PAYLOAD = 1024 * 1024;

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>Dravimor Control</title></head>
<body><h1>Dravimor gateway</h1><p>The control interface connects over WebSocket at /ws.</p></body></html>
`;

function sessionKey(params) {
  const k = params.sessionKey ?? MAIN_SESSION;
  if (typeof k !== "string" || k === "" || k.length > 200) throw new RequestError("INVALID_REQUEST", "invalid sessionKey");
  return k;
}

function requireScope(session, scope) {
  const s = session.scopes;
  if (!(s.includes(scope) || s.includes("operator.admin"))) {
    throw new RequestError("FORBIDDEN", `missing scope: ${scope}`);
  }
}

export class Gateway {
  constructor({ env, host, port, config }) {
    this.env = env;
    this.host = host;
    this.port = port;
    this.config = config;
    this.log = scoped("gateway");
    this.clients = new Set();
    this.startedAt = Date.now();
    this.version = platformVersion(env);
  }

  async #loadPlugins() {
    this.workspaceDir = workspaceDir(this.config, this.env);
    fs.mkdirSync(this.workspaceDir, { recursive: true });
    const k = knobs(this.env);
    if (k.noHeartbeats) this.log.warn("plugin services not started (DRAVIMOR_STUB_NO_HEARTBEATS)");
    this.plugins = new PluginHost({
      runtime: { version: this.version, stateDir: stateDir(this.env), workspaceDir: this.workspaceDir },
      startServices: !k.noHeartbeats,
    });
    if (knobs(this.env).skipPlugins) this.log.warn("plugins skipped (DRAVIMOR_STUB_SKIP_PLUGINS)");
    else await this.plugins.load(this.config);
    this.agent = new Agent({
      env: this.env,
      plugins: this.plugins,
      broadcast: (event, payload) => this.broadcast(event, payload),
      workspaceDir: this.workspaceDir,
      config: () => this.config,
    });
    this.agent.ensureSession(MAIN_SESSION);
    this.channels?.stop();
    this.channels = startChannels(this.config, this.env, knobs(this.env));
  }

  async start() {
    this.log.info(`starting (pid ${process.pid})`);
    await this.#loadPlugins();
    this.wss = new WebSocketServer({ noServer: true, maxPayload: MAX_PAYLOAD });
    this.wss.on("connection", (ws) => handleConnection(ws, this));
    this.server = http.createServer((req, res) => this.#http(req, res));
    this.server.on("upgrade", (req, socket, head) => this.#upgrade(req, socket, head));
    await new Promise((resolve, reject) => {
      this.server.once("error", reject);
      this.server.listen(this.port, this.host, () => {
        this.server.off("error", reject);
        resolve();
      });
    });
    this.port = this.server.address().port;
    this.#writePid();
    this.log.info(`listening on ws://${this.host}:${this.port}/ws (pid ${process.pid}, version ${this.version})`);
  }

  #writePid() {
    const file = pidFile(this.env);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, JSON.stringify({ pid: process.pid, port: this.port, host: this.host }));
  }

  #http(req, res) {
    // The request is left open: the port accepts, the gateway never answers.
    if (knobs(this.env).gatewaySilent) return;
    const pathname = pathOf(req);
    res.setHeader("X-Content-Type-Options", "nosniff");
    // Pages of the desktop app poll /health from their own origin.
    const origin = req.headers.origin;
    if (origin !== undefined && this.#originAllowed(origin)) {
      res.setHeader("Access-Control-Allow-Origin", origin);
      res.setHeader("Vary", "Origin");
    }
    if (req.method !== "GET" && req.method !== "HEAD") {
      res.writeHead(405, { Allow: "GET, HEAD" }).end();
      return;
    }
    if (pathname === "/health" || pathname === "/healthz") {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ ok: true, status: "live", version: this.version }));
    } else if (pathname === "/") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end(req.method === "HEAD" ? undefined : PAGE);
    } else {
      res.writeHead(404, { "Content-Type": "text/plain" }).end("not found");
    }
  }

  // Browsers send an Origin; only our own pages and the configured ones may connect,
  // so a web page the user visits cannot drive the agent.
  #originAllowed(origin) {
    if (origin === undefined) return true;
    const own = [`http://127.0.0.1:${this.port}`, `http://localhost:${this.port}`];
    const allowed = this.config?.gateway?.controlUi?.allowedOrigins;
    return own.includes(origin) || (Array.isArray(allowed) && allowed.includes(origin));
  }

  #upgrade(req, socket, head) {
    // An upgraded socket has no error listener of the HTTP server's any more: a client that
    // resets the connection must end that socket, not the gateway.
    socket.on("error", (e) => this.log.debug(`upgrade socket: ${e.code ?? e.message}`));
    const pathname = pathOf(req);
    if (pathname !== "/ws" && pathname !== "/") {
      socket.end("HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n");
      return;
    }
    if (!this.#originAllowed(req.headers.origin)) {
      this.log.warn(`refused WebSocket from origin ${req.headers.origin}`);
      socket.end("HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n");
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => this.wss.emit("connection", ws, req));
  }

  hello(session) {
    return {
      type: "hello-ok",
      protocol: 3,
      server: { version: this.version, host: this.host, port: this.port },
      features: { methods: ["chat.send", "chat.history", "health", "status", "tool.invoke"], events: ["agent", "connect.challenge"] },
      snapshot: { sessionDefaults: { defaultAgentId: "main", mainKey: "main", mainSessionKey: MAIN_SESSION } },
      auth: { role: session.role, scopes: session.scopes },
    };
  }

  handleRequest(method, params, session) {
    switch (method) {
      case "health":
        return { ok: true, uptimeMs: Date.now() - this.startedAt };
      case "status":
        requireScope(session, "operator.read");
        return {
          version: this.version,
          uptimeMs: Date.now() - this.startedAt,
          plugins: this.plugins.loaded.map((p) => p.id),
          workspace: this.workspaceDir,
        };
      case "chat.send": {
        requireScope(session, "operator.write");
        if (typeof params.message !== "string" || params.message.trim() === "") {
          throw new RequestError("INVALID_REQUEST", "message must be a non-empty string");
        }
        const key = typeof params.idempotencyKey === "string" ? params.idempotencyKey : undefined;
        return this.agent.send({ sessionKey: sessionKey(params), message: params.message, idempotencyKey: key });
      }
      case "chat.history": {
        requireScope(session, "operator.read");
        const key = sessionKey(params);
        const limit = Number.isInteger(params.limit) ? params.limit : 200;
        const { historyDelayMs, historyFailWhile } = knobs(this.env);
        const answer = () => {
          if (historyFailWhile && fs.existsSync(historyFailWhile)) throw new RequestError("UNAVAILABLE", "history unavailable");
          return { sessionKey: key, messages: this.agent.history(key, limit) };
        };
        if (!(historyDelayMs > 0)) return answer();
        return new Promise((resolve) => setTimeout(resolve, historyDelayMs)).then(answer);
      }
      case "tool.invoke": {
        requireScope(session, "operator.write");
        if (typeof params.tool !== "string" || params.tool.trim() === "") {
          throw new RequestError("INVALID_REQUEST", "tool must be a non-empty string");
        }
        const args = params.params ?? {};
        if (!isObject(args)) throw new RequestError("INVALID_REQUEST", "params must be an object");
        return this.agent.invokeTool(params.tool, args);
      }
      default:
        throw new RequestError("UNKNOWN_METHOD", `unknown method: ${method}`);
    }
  }

  broadcast(event, payload) {
    for (const c of this.clients) {
      if (c.session.scopes.includes("operator.read") || c.session.scopes.includes("operator.admin")) {
        c.send({ type: "event", event, payload });
      }
    }
  }

  // Picks up config and plugin changes without a new process ("gateway restart").
  async reload() {
    const loaded = loadConfig(this.env);
    if (loaded.error) {
      this.log.error(`reload refused: ${loaded.error}`);
      return;
    }
    for (const c of this.clients) c.ws.close(1012, "gateway restarting");
    await this.plugins.close();
    this.config = loaded.config;
    await this.#loadPlugins();
    this.log.info("reloaded config and plugins");
  }

  async stop() {
    this.channels?.stop();
    for (const c of this.clients) c.ws.close(1001, "gateway stopping");
    await this.plugins?.close();
    // Pooled keep-alive probes would otherwise hold the close open.
    const closed = new Promise((resolve) => (this.server ? this.server.close(() => resolve()) : resolve()));
    this.server?.closeAllConnections();
    for (const ws of this.wss?.clients ?? []) ws.terminate();
    await closed;
    try {
      const file = pidFile(this.env);
      const rec = JSON.parse(fs.readFileSync(file, "utf8"));
      if (rec.pid === process.pid) fs.rmSync(file);
    } catch {
      // nothing to clean
    }
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function pathOf(req) {
  try {
    return new URL(req.url ?? "/", "http://gateway").pathname;
  } catch {
    return undefined;
  }
}

// Plugins post their heartbeats with fetch; after `limit` of them the plugin services stop
// (hooks stay), as if the heartbeat loop had died.
function countHeartbeats(limit, plugins) {
  const log = scoped("gateway");
  const original = globalThis.fetch;
  let sent = 0;
  globalThis.fetch = async (input, init) => {
    const url = typeof input === "string" ? input : input?.url ?? String(input);
    const isBeat = /\/api\/hook_heartbeat$/.test(new URL(url).pathname) && (init?.method ?? "GET") === "POST";
    const n = isBeat ? ++sent : 0;
    if (n > limit) throw new Error("heartbeats stopped (DRAVIMOR_STUB_HEARTBEATS_STOP_AFTER)");
    try {
      return await original(input, init);
    } finally {
      if (n === limit) {
        log.warn(`stopping plugin services after ${limit} heartbeats (DRAVIMOR_STUB_HEARTBEATS_STOP_AFTER)`);
        plugins()?.stopServices();
      }
    }
  };
}

// Runs until a signal ends the gateway; resolves with the process exit code.
export async function runGateway({ host, port, env }) {
  const log = scoped("gateway");
  const k = knobs(env);
  if (k.gatewayFailCode !== undefined) {
    if (k.gatewayFailLineBytes > 0) await outAndWait("x".repeat(k.gatewayFailLineBytes) + "\n");
    log.error(`failing at start with code ${k.gatewayFailCode} (DRAVIMOR_STUB_GATEWAY_FAIL)`);
    return k.gatewayFailCode;
  }
  if (k.gatewayFailWhile && fs.existsSync(k.gatewayFailWhile)) {
    log.error("failing at start (DRAVIMOR_STUB_GATEWAY_FAIL_WHILE)");
    return 1;
  }
  const loaded = loadConfig(env);
  if (loaded.error) {
    log.error(loaded.error);
    return 1;
  }
  let stopRequested;
  const stopped = new Promise((resolve) => (stopRequested = resolve));
  for (const sig of ["SIGTERM", "SIGINT"]) {
    process.on(sig, () => {
      if (k.ignoreSigterm) log.warn(`ignoring ${sig} (DRAVIMOR_STUB_IGNORE_SIGTERM)`);
      else stopRequested(0);
    });
  }
  if (k.gatewayHang) {
    log.warn("hanging without listening (DRAVIMOR_STUB_GATEWAY_HANG)");
    const keep = setInterval(() => {}, 60_000);
    const code = await stopped;
    clearInterval(keep);
    return code;
  }
  if (k.gatewayStartDelayMs) {
    log.info(`delaying start by ${k.gatewayStartDelayMs} ms`);
    await sleep(k.gatewayStartDelayMs);
  }
  ensureIdentity(env);
  const gw = new Gateway({ env, host, port, config: loaded.config });
  if (k.heartbeatsStopAfter !== undefined) countHeartbeats(k.heartbeatsStopAfter, () => gw.plugins);
  try {
    await gw.start();
  } catch (e) {
    log.error(e.code === "EADDRINUSE" ? `port ${port} is already in use` : `start failed: ${e.message}`);
    await gw.plugins?.close();
    return 1;
  }
  process.on("SIGUSR1", () => {
    gw.reload().catch((e) => log.error(`reload failed: ${e.message}`));
  });
  if (k.stopServicesAfterMs !== undefined) {
    setTimeout(() => {
      log.warn("stopping plugin services, hooks stay (DRAVIMOR_STUB_STOP_SERVICES_AFTER_MS)");
      gw.plugins.stopServices();
    }, k.stopServicesAfterMs);
  }
  if (k.gatewayExitAfterMs !== undefined) {
    setTimeout(() => {
      log.error(`exiting early with code ${k.gatewayExitCode} (DRAVIMOR_STUB_GATEWAY_EXIT_AFTER_MS)`);
      stopRequested(k.gatewayExitCode);
    }, k.gatewayExitAfterMs);
  }
  const code = await stopped;
  log.info("stopping");
  await gw.stop();
  return code;
}
