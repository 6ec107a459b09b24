// A gateway client for tests: signed connect, requests, events and tool runs.
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import WebSocket from "ws";
import { base64url, buildDeviceAuth, generateIdentity } from "../src/deviceauth.js";

export const SCOPES = ["operator.read", "operator.write"];

export class GatewayClient {
  constructor(url, { origin } = {}) {
    this.url = url;
    this.origin = origin;
    this.waiters = new Map();
    this.events = [];
    this.listeners = new Set();
  }

  // Opens the socket and waits for the challenge nonce.
  async open() {
    this.ws = new WebSocket(this.url, this.origin ? { origin: this.origin } : {});
    this.closed = new Promise((resolve) => this.ws.once("close", (code) => resolve(code)));
    const nonce = new Promise((resolve, reject) => {
      this.ws.once("error", reject);
      this.ws.once("unexpected-response", (_req, res) => reject(new Error(`upgrade refused: ${res.statusCode}`)));
      this.ws.on("message", (data) => {
        const frame = JSON.parse(data.toString());
        if (frame.type === "event" && frame.event === "connect.challenge") resolve(frame.payload.nonce);
        else if (frame.type === "res" && this.waiters.has(frame.id)) {
          this.waiters.get(frame.id)(frame);
          this.waiters.delete(frame.id);
        } else {
          this.events.push(frame);
          for (const l of this.listeners) l(frame);
        }
      });
    });
    this.nonce = await nonce;
    return this.nonce;
  }

  request(method, params) {
    const id = crypto.randomUUID();
    return new Promise((resolve) => {
      this.waiters.set(id, resolve);
      this.ws.send(JSON.stringify({ type: "req", id, method, params }));
    });
  }

  // identity: {deviceId, publicKeyRaw, privateKeyPem} or undefined for a token-only connect.
  connect({ token, identity, scopes = SCOPES, client = {} }) {
    const c = { id: "webchat-ui", version: "test", platform: "linux", deviceFamily: "test", mode: "webchat", displayName: "Test", ...client };
    const params = { minProtocol: 3, maxProtocol: 3, client: c, caps: [], role: "operator", scopes, auth: { token } };
    if (identity) {
      params.device = buildDeviceAuth(identity, {
        clientId: c.id,
        clientMode: c.mode,
        role: "operator",
        scopes,
        token,
        nonce: this.nonce,
        platform: c.platform,
        deviceFamily: c.deviceFamily,
      });
    }
    return this.request("connect", params);
  }

  waitFor(predicate) {
    const hit = this.events.find(predicate);
    if (hit) return Promise.resolve(hit);
    return new Promise((resolve) => {
      const l = (f) => {
        if (predicate(f)) {
          this.listeners.delete(l);
          resolve(f);
        }
      };
      this.listeners.add(l);
    });
  }

  // Sends "/tool name params" and resolves with the agent's reply once the run ends.
  async runTool(name, params = {}, sessionKey = "agent:main:main") {
    return this.chat(`/tool ${name} ${JSON.stringify(params)}`, sessionKey);
  }

  async chat(message, sessionKey = "agent:main:main") {
    const res = await this.request("chat.send", { sessionKey, message, idempotencyKey: crypto.randomUUID() });
    if (!res.ok) throw new Error(`chat.send failed: ${res.error?.message}`);
    const runId = res.payload.runId;
    const isRun = (f) => f.type === "event" && f.event === "agent" && f.payload.runId === runId;
    await this.waitFor((f) => isRun(f) && f.payload.stream === "lifecycle" && f.payload.data.phase === "end");
    const text = this.events
      .filter((f) => isRun(f) && f.payload.stream === "assistant")
      .map((f) => f.payload.data.delta)
      .join("");
    return { runId, text, events: this.events.filter(isRun) };
  }

  close() {
    this.ws?.close();
  }
}

export { generateIdentity };

// The gateway's own device, as state/identity/device.json holds it.
export function loadLocalIdentity(stateDir) {
  const doc = JSON.parse(fs.readFileSync(path.join(stateDir, "identity", "device.json"), "utf8"));
  const pub = crypto.createPublicKey(doc.publicKeyPem).export({ type: "spki", format: "der" }).subarray(-32);
  return { deviceId: doc.deviceId, publicKeyRaw: base64url(pub), privateKeyPem: doc.privateKeyPem };
}
