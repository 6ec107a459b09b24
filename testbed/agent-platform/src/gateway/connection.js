// One WebSocket client: challenge, signed connect, then requests.
import crypto from "node:crypto";
import { verifyDeviceAuth } from "../deviceauth.js";
import { pairedDevicesFile, pendingDevicesFile } from "../paths.js";
import { readJson, writeJsonAtomic, isObject } from "../jsonfile.js";
import { knobs } from "../knobs.js";

const PROTOCOL = 3;
const CONNECT_TIMEOUT_MS = 30_000;

function safeEqual(a, b) {
  const x = Buffer.from(String(a), "utf8");
  const y = Buffer.from(String(b), "utf8");
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

class RequestError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

function strList(v) {
  return Array.isArray(v) && v.every((s) => typeof s === "string") ? v : undefined;
}

function checkPaired(env, device, role, scopes) {
  const paired = readJson(pairedDevicesFile(env)).value;
  const entry = isObject(paired) ? paired[device.id] : undefined;
  if (!isObject(entry)) return false;
  if (typeof entry.publicKey === "string" && entry.publicKey !== "" && entry.publicKey !== device.publicKey) {
    throw new RequestError("DEVICE_AUTH_INVALID", "device public key does not match its pairing");
  }
  const approved = strList(entry.approvedScopes) ?? [];
  if (role !== "operator") return true;
  return approved.includes("operator.admin") || scopes.every((s) => approved.includes(s));
}

function addPending(env, device, params) {
  const file = pendingDevicesFile(env);
  const current = readJson(file).value;
  const pending = isObject(current) ? current : {};
  if (Object.values(pending).some((r) => isObject(r) && r.deviceId === device.id)) return;
  const requestId = crypto.randomUUID();
  pending[requestId] = {
    requestId,
    deviceId: device.id,
    publicKey: device.publicKey,
    displayName: params.client?.displayName ?? "",
    platform: params.client?.platform ?? "",
    clientId: params.client?.id ?? "",
    clientMode: params.client?.mode ?? "",
    role: params.role,
    scopes: params.scopes,
    ts: Date.now(),
  };
  writeJsonAtomic(file, pending, 0o600);
}

// Decides a connect request against the current config. Returns the session's
// {role, scopes, deviceId} or throws RequestError.
export function authorizeConnect(params, { config, env, nonce }) {
  if (!isObject(params)) throw new RequestError("INVALID_REQUEST", "connect params missing");
  const min = Number(params.minProtocol);
  const max = Number(params.maxProtocol);
  if (!(min <= PROTOCOL && PROTOCOL <= max)) {
    throw new RequestError("PROTOCOL_MISMATCH", `protocol mismatch: server speaks ${PROTOCOL}`);
  }
  const role = typeof params.role === "string" ? params.role : "operator";
  if (role !== "operator" && role !== "node") throw new RequestError("INVALID_REQUEST", `unknown role ${role}`);
  const scopes = strList(params.scopes) ?? [];
  const expected = config?.gateway?.auth?.token;
  if (typeof expected !== "string" || expected === "") {
    throw new RequestError("UNAUTHORIZED", "gateway token not configured");
  }
  const token = params.auth?.token;
  if (typeof token !== "string" || !safeEqual(token, expected)) {
    throw new RequestError("UNAUTHORIZED", "unauthorized: gateway token mismatch");
  }
  const ui = isObject(config?.gateway?.controlUi) ? config.gateway.controlUi : {};
  const requirePairing = knobs(env).requirePairing;
  const deviceAuthOff = ui.dangerouslyDisableDeviceAuth === true && !requirePairing;
  const client = isObject(params.client) ? params.client : {};
  if (params.device !== undefined && params.device !== null) {
    const problem = verifyDeviceAuth(params.device, {
      clientId: client.id,
      clientMode: client.mode,
      role,
      scopes,
      token,
      nonce,
      platform: client.platform,
      deviceFamily: client.deviceFamily,
    });
    if (problem) throw new RequestError("DEVICE_AUTH_INVALID", problem);
    if (!deviceAuthOff && !checkPaired(env, params.device, role, scopes)) {
      addPending(env, params.device, { ...params, role, scopes });
      throw new RequestError("NOT_PAIRED", "pairing required: approve this device first");
    }
    return { role, scopes, deviceId: params.device.id };
  }
  if (!requirePairing && (ui.allowInsecureAuth === true || deviceAuthOff)) {
    return { role, scopes, deviceId: undefined };
  }
  throw new RequestError("DEVICE_REQUIRED", "device identity required");
}

export function handleConnection(ws, gw) {
  const nonce = crypto.randomUUID();
  const conn = { ws, session: undefined };
  const send = (frame) => {
    if (ws.readyState === ws.OPEN) ws.send(JSON.stringify(frame));
  };
  conn.send = send;
  const timer = setTimeout(() => {
    if (!conn.session) ws.close(1008, "connect timeout");
  }, CONNECT_TIMEOUT_MS);
  ws.on("close", () => {
    clearTimeout(timer);
    gw.clients.delete(conn);
  });
  send({ type: "event", event: "connect.challenge", payload: { nonce, ts: Date.now() } });

  ws.on("message", (data, isBinary) => {
    if (isBinary) return;
    let frame;
    try {
      frame = JSON.parse(data.toString("utf8"));
    } catch {
      return;
    }
    if (!isObject(frame)) return;
    if (frame.type === "ping") {
      send({ type: "pong", ts: Date.now() });
      return;
    }
    if (frame.type !== "req") return;
    const id = typeof frame.id === "string" || typeof frame.id === "number" ? frame.id : undefined;
    const reply = (payload) => send({ type: "res", id, ok: true, payload });
    const fail = (code, message) => send({ type: "res", id, ok: false, error: { code, message } });
    const failWith = (e) => {
      if (e instanceof RequestError) fail(e.code, e.message);
      else {
        gw.log.error(`request ${frame.method} failed: ${e.message}`);
        fail("INTERNAL", "internal error");
      }
    };
    try {
      if (frame.method === "connect") {
        if (conn.session) throw new RequestError("INVALID_REQUEST", "already connected");
        conn.session = authorizeConnect(frame.params, { config: gw.config, env: gw.env, nonce });
        clearTimeout(timer);
        gw.clients.add(conn);
        gw.log.info(`client connected (${frame.params?.client?.id ?? "unknown"}, device ${conn.session.deviceId ? "signed" : "none"})`);
        reply(gw.hello(conn.session));
        return;
      }
      if (!conn.session) throw new RequestError("NOT_CONNECTED", "connect first");
      const answer = gw.handleRequest(frame.method, isObject(frame.params) ? frame.params : {}, conn.session);
      // A method that waits (a tool call) answers when it is done.
      if (answer instanceof Promise) answer.then(reply, failWith);
      else reply(answer);
    } catch (e) {
      failWith(e);
    }
  });
}

export { RequestError };
