import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { spawn } from "node:child_process";
import { startGateway, freePort, runCli, CLI } from "../testing/harness.js";
import { GatewayClient, generateIdentity, loadLocalIdentity } from "../testing/client.js";
import { makeHome, baseConfig, readJson, TOKEN, GUARD_PLUGIN } from "./helpers.js";

const T = { timeout: 60_000 };

async function connected(gw, opts) {
  const c = new GatewayClient(gw.url);
  await c.open();
  const res = await c.connect(opts);
  assert.equal(res.ok, true, JSON.stringify(res.error));
  return c;
}

function pairDevice(home, identity, scopes) {
  fs.mkdirSync(home.file("state", "devices"), { recursive: true });
  fs.writeFileSync(
    home.file("state", "devices", "paired.json"),
    JSON.stringify({ [identity.deviceId]: { deviceId: identity.deviceId, publicKey: identity.publicKeyRaw, approvedScopes: scopes } }),
  );
}

describe("gateway HTTP and connect", T, () => {
  let home;
  let gw;
  before(async () => {
    home = makeHome(baseConfig());
    gw = await startGateway({ env: home.env, port: await freePort() });
  });
  after(() => gw.stop());

  test("/ and /health answer; the gateway made its device identity", async () => {
    const root = await fetch(`http://127.0.0.1:${gw.port}/`);
    assert.equal(root.status, 200);
    const health = await fetch(`http://127.0.0.1:${gw.port}/health`);
    assert.equal((await health.json()).ok, true);
    const id = readJson(home.file("state", "identity", "device.json"));
    assert.match(id.deviceId, /^[0-9a-f]{64}$/);
    assert.match(id.publicKeyPem, /BEGIN PUBLIC KEY/);
    assert.equal(fs.statSync(home.file("state", "identity", "device.json")).mode & 0o077, 0);
  });

  test("refusals: wrong token, unpaired device (recorded as pending), token-only, forged proof", async () => {
    const identity = generateIdentity();
    const cases = [
      { name: "wrong token", opts: { token: "nope", identity }, code: "UNAUTHORIZED" },
      { name: "unpaired device", opts: { token: TOKEN, identity }, code: "NOT_PAIRED", message: /pairing/ },
      { name: "token only", opts: { token: TOKEN }, code: "DEVICE_REQUIRED" },
    ];
    for (const c of cases) {
      const client = new GatewayClient(gw.url);
      await client.open();
      const res = await client.connect(c.opts);
      client.close();
      assert.equal(res.ok, false, c.name);
      assert.equal(res.error.code, c.code, c.name);
      if (c.message) assert.match(res.error.message, c.message);
    }
    const pending = Object.values(readJson(home.file("state", "devices", "pending.json")));
    assert.deepEqual(
      pending.map((p) => p.deviceId),
      [identity.deviceId],
    );

    // A proof signed for another nonce must not pass.
    pairDevice(home, identity, ["operator.read", "operator.write"]);
    const client = new GatewayClient(gw.url);
    await client.open();
    client.nonce = "not-the-challenge";
    const res = await client.connect({ token: TOKEN, identity });
    client.close();
    assert.equal(res.error.code, "DEVICE_AUTH_INVALID");
  });

  test("a paired device connects, gets the main session key, and requests before connect are refused", async () => {
    const identity = generateIdentity();
    pairDevice(home, identity, ["operator.read", "operator.write"]);
    const early = new GatewayClient(gw.url);
    await early.open();
    assert.equal((await early.request("chat.history", {})).error.code, "NOT_CONNECTED");
    early.close();
    const c = await connected(gw, { token: TOKEN, identity });
    const hist = await c.request("chat.history", { sessionKey: "agent:main:main" });
    assert.equal(hist.ok, true);
    c.close();

    const again = new GatewayClient(gw.url);
    await again.open();
    const res = await again.connect({ token: TOKEN, identity });
    again.close();
    assert.equal(res.payload.snapshot.sessionDefaults.mainSessionKey, "agent:main:main");
  });

  test("the local device, pre-approved the way the desktop writes paired.json, connects with admin scope", async () => {
    const id = readJson(home.file("state", "identity", "device.json"));
    // The desktop derives the raw key from the PEM text alone.
    const body = id.publicKeyPem
      .split("\n")
      .filter((l) => !l.startsWith("-----"))
      .join("");
    assert.ok(body.startsWith("MCowBQYDK2VwAyEA"));
    const publicKey = body.slice(16).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
    const scopes = ["operator.admin", "operator.read", "operator.write", "operator.approvals", "operator.pairing"];
    fs.writeFileSync(
      home.file("state", "devices", "paired.json"),
      JSON.stringify({ [id.deviceId]: { deviceId: id.deviceId, publicKey, role: "operator", scopes, approvedScopes: scopes } }),
    );
    const local = loadLocalIdentity(home.file("state"));
    assert.equal(local.publicKeyRaw, publicKey);
    const c = await connected(gw, { token: TOKEN, identity: local, scopes });
    assert.equal((await c.request("status", {})).ok, true);
    c.close();
  });

  test("a device proof made with WebCrypto, as the desktop page makes it, is accepted", async () => {
    const { subtle } = globalThis.crypto;
    const keys = await subtle.generateKey({ name: "Ed25519" }, true, ["sign", "verify"]);
    const raw = Buffer.from(await subtle.exportKey("raw", keys.publicKey));
    const b64url = (b) => Buffer.from(b).toString("base64").replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
    const deviceId = Buffer.from(await subtle.digest("SHA-256", raw)).toString("hex");
    pairDevice(home, { deviceId, publicKeyRaw: b64url(raw) }, ["operator.read", "operator.write"]);
    const c = new GatewayClient(gw.url);
    const nonce = await c.open();
    const signedAt = Date.now();
    const scopes = ["operator.read", "operator.write"];
    const payload = ["v3", deviceId, "webchat-ui", "webchat", "operator", scopes.join(","), signedAt, TOKEN, nonce, "windows", "webkit"].join("|");
    const signature = b64url(await subtle.sign("Ed25519", keys.privateKey, new TextEncoder().encode(payload)));
    const res = await c.request("connect", {
      minProtocol: 3,
      maxProtocol: 3,
      client: { id: "webchat-ui", version: "0.1.239", platform: " Windows ", deviceFamily: "Web|Kit", mode: "webchat", displayName: "Quenmarle Chat" },
      caps: [],
      role: "operator",
      scopes,
      auth: { token: TOKEN },
      device: { id: deviceId, publicKey: b64url(raw), signature, signedAt, nonce },
    });
    c.close();
    assert.equal(res.ok, true, JSON.stringify(res.error));
  });

  test("a WebSocket from a foreign web origin is refused, and /health is not shared with it", async () => {
    const c = new GatewayClient(gw.url, { origin: "https://evil.example" });
    await assert.rejects(c.open(), /403/);
    const res = await fetch(`http://127.0.0.1:${gw.port}/health`, { headers: { Origin: "https://evil.example" } });
    assert.equal(res.headers.get("access-control-allow-origin"), null);
    const own = `http://127.0.0.1:${gw.port}`;
    const mine = await fetch(`http://127.0.0.1:${gw.port}/health`, { headers: { Origin: own } });
    assert.equal(mine.headers.get("access-control-allow-origin"), own);
  });

  test("clients that reset their upgrade leave the gateway running", async () => {
    const own = `http://127.0.0.1:${gw.port}`;
    const upgrade = (origin) =>
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" +
      `Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: ${origin}\r\n\r\n`;
    // Reset with the request, or once the answer (403 or 101) came.
    const resetUpgrade = (origin, whenAnswered) =>
      new Promise((resolve) => {
        const s = net.connect(gw.port, "127.0.0.1", () => {
          s.write(upgrade(origin));
          if (!whenAnswered) s.resetAndDestroy();
        });
        s.once("data", () => s.resetAndDestroy());
        s.on("error", () => {});
        s.on("close", resolve);
      });
    for (const [origin, whenAnswered] of [
      ["https://evil.example", true],
      ["https://evil.example", false],
      [own, true],
    ]) {
      for (let i = 0; i < 25; i += 1) await resetUpgrade(origin, whenAnswered);
    }
    const res = await fetch(`${own}/health`);
    assert.equal(res.status, 200);
    assert.equal(gw.child.exitCode, null, gw.log);
    assert.doesNotMatch(gw.log, /Unhandled|ECONNRESET/);
  });
});

describe("gateway chat and tools through plugins", T, () => {
  let home;
  let gw;
  let client;
  before(async () => {
    home = makeHome(
      baseConfig({
        gateway: { auth: { token: TOKEN }, controlUi: { allowInsecureAuth: true, allowedOrigins: ["http://app.local"] } },
        plugins: {
          load: { paths: [GUARD_PLUGIN] },
          entries: {
            "test-guard": { enabled: true, config: { blockTools: ["fs_delete"], throwOn: "exec", extra: 1 } },
            "dravimor-velmoran": { enabled: true, config: { endpoint: "http://127.0.0.1:1", failClosed: true } },
          },
        },
      }),
    );
    fs.mkdirSync(home.file("workspace"), { recursive: true });
    gw = await startGateway({ env: home.env, port: await freePort() });
    client = await connected(gw, { token: TOKEN });
  });
  after(async () => {
    client.close();
    await gw.stop();
  });

  test("after a pairing refusal the same socket may fall back to a token-only connect", async () => {
    const c = new GatewayClient(gw.url, { origin: "http://app.local" });
    await c.open();
    const signed = await c.connect({ token: TOKEN, identity: generateIdentity() });
    assert.equal(signed.error.code, "NOT_PAIRED");
    const plain = await c.connect({ token: TOKEN });
    assert.equal(plain.ok, true);
    assert.equal((await c.connect({ token: TOKEN })).error.message, "already connected");
    c.close();
  });

  test("the plugin loaded with its unknown config key dropped", () => {
    assert.match(gw.log, /ignoring config key 'extra'/);
    assert.match(gw.log, /dravimor-velmoran: enabled but not found/);
    assert.match(gw.log, /loaded test-guard 1\.0\.0/);
  });

  test("chat messages stream start, text and end events and land in the history", async () => {
    const run = await client.chat("hello there");
    assert.match(run.text, /hello there/);
    const phases = run.events.filter((e) => e.payload.stream === "lifecycle").map((e) => e.payload.data.phase);
    assert.deepEqual(phases, ["start", "end"]);
    const hist = await client.request("chat.history", { sessionKey: "agent:main:main" });
    const texts = hist.payload.messages.filter((m) => m.role === "user").map((m) => m.content[0].text);
    assert.ok(texts.includes("hello there"));
  });

  test("sessions.json names the main session and keeps keys other writers add", async () => {
    const file = home.file("state", "agents", "main", "sessions", "sessions.json");
    const before = readJson(file)["agent:main:main"];
    assert.match(before.sessionId, /^[0-9a-f-]{36}$/);
    const store = readJson(file);
    store["agent:main:main"].deliveryContext = { channel: "telegram", to: "telegram:42", accountId: "default" };
    fs.writeFileSync(file, JSON.stringify(store));
    await client.chat("keep my context");
    const after = readJson(file)["agent:main:main"];
    assert.equal(after.sessionId, before.sessionId);
    assert.deepEqual(after.deliveryContext, { channel: "telegram", to: "telegram:42", accountId: "default" });
    assert.ok(fs.existsSync(home.file("state", "agents", "main", "sessions", `${before.sessionId}.jsonl`)));
  });

  test("an allowed tool runs, a blocked one does not, a throwing hook blocks, params may be rewritten", async () => {
    const ws = home.file("workspace");
    const wrote = await client.runTool("fs_write", { path: "a.txt", content: "A" });
    assert.match(wrote.text, /ran/);
    assert.equal(fs.readFileSync(path.join(ws, "a.txt"), "utf8"), "A");

    const del = await client.runTool("fs_delete", { path: "a.txt" });
    assert.match(del.text, /blocked: test-guard blocks fs_delete/);
    assert.ok(fs.existsSync(path.join(ws, "a.txt")));

    const ex = await client.runTool("exec", { command: "touch boom" });
    assert.match(ex.text, /blocked: plugin test-guard failed: guard exploded/);
    assert.ok(!fs.existsSync(path.join(ws, "boom")));

    await client.runTool("fs_write", { path: "rewrite-me.txt", content: "R" });
    assert.ok(fs.existsSync(path.join(ws, "rewritten.txt")));
    assert.ok(!fs.existsSync(path.join(ws, "rewrite-me.txt")));

    const bad = await client.chat("/tool fs_read {not json");
    assert.match(bad.text, /bad tool params/);
  });

  test("tool.invoke runs one tool through the same hooks, outside every session", async () => {
    const ws = home.file("workspace");
    const histBefore = (await client.request("chat.history", {})).payload.messages.length;
    const blocked = await client.request("tool.invoke", { tool: "fs_delete", params: { path: "a.txt" } });
    assert.deepEqual(blocked.payload, { blocked: true, blockReason: "test-guard blocks fs_delete" });
    const threw = await client.request("tool.invoke", { tool: "exec", params: { command: "touch boom2" } });
    assert.equal(threw.payload.blocked, true);
    assert.match(threw.payload.blockReason, /guard exploded/);
    assert.ok(!fs.existsSync(path.join(ws, "boom2")));
    const ran = await client.request("tool.invoke", { tool: "fs_write", params: { path: "inv.txt", content: "I" } });
    assert.equal(ran.payload.blocked, false);
    assert.equal(fs.readFileSync(path.join(ws, "inv.txt"), "utf8"), "I");
    const bad = await client.request("tool.invoke", { tool: "fs_read", params: [] });
    assert.equal(bad.error.code, "INVALID_REQUEST");
    const histAfter = (await client.request("chat.history", {})).payload.messages.length;
    assert.equal(histAfter, histBefore, "no transcript entry");
  });

  test("gateway restart reloads the config: a newly blocked tool stops running", async () => {
    const cfg = readJson(home.file("config.json"));
    cfg.plugins.entries["test-guard"].config = { blockTools: ["fs_write"] };
    fs.writeFileSync(home.file("config.json"), JSON.stringify(cfg));
    const r = await runCli(["gateway", "restart"], home.env);
    assert.equal(r.code, 0, r.stderr);
    await client.closed;
    for (;;) {
      if (/reloaded config and plugins/.test(gw.log)) break;
      await new Promise((res) => setTimeout(res, 50));
    }
    client = await connected(gw, { token: TOKEN });
    const hist = await client.request("chat.history", {});
    assert.ok(hist.payload.messages.some((m) => m.role === "user" && m.content[0].text === "hello there"), "history is kept across a reload");
    const w = await client.runTool("fs_write", { path: "b.txt", content: "B" });
    assert.match(w.text, /blocked/);
    assert.ok(!fs.existsSync(path.join(home.file("workspace"), "b.txt")));
  });
});

describe("the agent and its model", T, () => {
  test("a run needs a credential for the primary model's provider; the reply names the model", async () => {
    const config = baseConfig({
      gateway: { auth: { token: TOKEN }, controlUi: { allowInsecureAuth: true } },
      agents: { defaults: { model: { primary: "anthropic/claude-sonnet-4-6", fallbacks: [] } } },
    });
    const home = makeHome(config);
    let gw = await startGateway({ env: home.env, port: await freePort() });
    let client = await connected(gw, { token: TOKEN });
    const refused = await client.chat("hi");
    const error = refused.events.find((e) => e.payload.stream === "error");
    assert.match(error.payload.data.message, /No API key found for provider "anthropic"/);
    assert.equal(refused.text, "");
    client.close();
    await gw.stop();

    fs.writeFileSync(home.file("config.json"), JSON.stringify({ ...config, env: { ANTHROPIC_API_KEY: "sk-ant-test" } }));
    gw = await startGateway({ env: home.env, port: await freePort() });
    client = await connected(gw, { token: TOKEN });
    assert.equal((await client.chat("hi")).text, "Stand-in agent (anthropic/claude-sonnet-4-6) received: hi");
    client.close();
    await gw.stop();
  });
});

describe("DRAVIMOR_STUB_REQUIRE_PAIRING", T, () => {
  test("an unpaired device and a token-only connect are refused although device auth is off", async () => {
    const home = makeHome(
      baseConfig({ gateway: { auth: { token: TOKEN }, controlUi: { allowInsecureAuth: true, dangerouslyDisableDeviceAuth: true } } }),
    );
    const gw = await startGateway({ env: { ...home.env, DRAVIMOR_STUB_REQUIRE_PAIRING: "1" }, port: await freePort() });
    try {
      const c = new GatewayClient(gw.url);
      await c.open();
      const signed = await c.connect({ token: TOKEN, identity: generateIdentity() });
      assert.equal(signed.error.code, "NOT_PAIRED");
      assert.equal((await c.connect({ token: TOKEN })).error.code, "DEVICE_REQUIRED");
      c.close();
      const identity = generateIdentity();
      pairDevice(home, identity, ["operator.read", "operator.write"]);
      const paired = await connected(gw, { token: TOKEN, identity });
      paired.close();
    } finally {
      await gw.stop();
    }
  });
});

describe("gateway knobs for supervision tests", T, () => {
  test("DRAVIMOR_STUB_GATEWAY_FAIL exits at once with its code", async () => {
    const home = makeHome(baseConfig(), { DRAVIMOR_STUB_GATEWAY_FAIL: "3" });
    const r = await runCli(["gateway", "run", "--bind", "loopback", "--port", String(await freePort())], home.env);
    assert.equal(r.code, 3);
  });

  test("DRAVIMOR_STUB_GATEWAY_EXIT_AFTER_MS ends a healthy gateway with the given code", async () => {
    const home = makeHome(baseConfig(), { DRAVIMOR_STUB_GATEWAY_EXIT_AFTER_MS: "300", DRAVIMOR_STUB_GATEWAY_EXIT_CODE: "7" });
    const gw = await startGateway({ env: home.env, port: await freePort() });
    assert.deepEqual(await gw.exited, { code: 7, signal: null });
  });

  test("DRAVIMOR_STUB_IGNORE_SIGTERM survives SIGTERM and still dies on SIGKILL", async () => {
    const home = makeHome(baseConfig(), { DRAVIMOR_STUB_IGNORE_SIGTERM: "1" });
    const gw = await startGateway({ env: home.env, port: await freePort() });
    gw.child.kill("SIGTERM");
    for (;;) {
      if (/ignoring SIGTERM/.test(gw.log)) break;
      await new Promise((res) => setTimeout(res, 20));
    }
    assert.equal((await fetch(`http://127.0.0.1:${gw.port}/health`)).status, 200);
    gw.child.kill("SIGKILL");
    assert.equal((await gw.exited).signal, "SIGKILL");
  });

  test("DRAVIMOR_STUB_SKIP_PLUGINS runs tools with no hook at all", async () => {
    const home = makeHome(
      baseConfig({
        gateway: { auth: { token: TOKEN }, controlUi: { allowInsecureAuth: true } },
        plugins: { load: { paths: [GUARD_PLUGIN] }, entries: { "test-guard": { enabled: true, config: { blockTools: ["fs_write"] } } } },
      }),
      { DRAVIMOR_STUB_SKIP_PLUGINS: "1" },
    );
    const gw = await startGateway({ env: home.env, port: await freePort() });
    const c = await connected(gw, { token: TOKEN });
    const r = await c.runTool("fs_write", { path: "free.txt", content: "x" });
    c.close();
    await gw.stop();
    assert.match(r.text, /ran/);
  });

  test("DRAVIMOR_STUB_GATEWAY_HANG keeps the process up without a port until SIGTERM", async () => {
    const home = makeHome(baseConfig(), { DRAVIMOR_STUB_GATEWAY_HANG: "1" });
    const port = await freePort();
    const child = spawn(process.execPath, [CLI, "gateway", "run", "--bind", "loopback", "--port", String(port)], { env: home.env });
    let log = "";
    child.stdout.on("data", (d) => (log += d));
    const exited = new Promise((r) => child.once("exit", (code) => r(code)));
    while (!/hanging/.test(log)) await new Promise((r) => setTimeout(r, 20));
    await assert.rejects(fetch(`http://127.0.0.1:${port}/health`));
    assert.equal(child.exitCode, null);
    child.kill("SIGTERM");
    assert.equal(await exited, 0);
  });

  test("DRAVIMOR_STUB_STOP_SERVICES_AFTER_MS stops plugin services while hooks keep guarding", async () => {
    const home = makeHome(
      baseConfig({
        gateway: { auth: { token: TOKEN }, controlUi: { allowInsecureAuth: true } },
        plugins: { load: { paths: [GUARD_PLUGIN] }, entries: { "test-guard": { enabled: true, config: { blockTools: ["fs_write"] } } } },
      }),
      { DRAVIMOR_STUB_STOP_SERVICES_AFTER_MS: "100" },
    );
    const gw = await startGateway({ env: home.env, port: await freePort() });
    assert.ok(fs.existsSync(home.file("state", "guard-started")));
    while (!fs.existsSync(home.file("state", "guard-stopped"))) await new Promise((r) => setTimeout(r, 20));
    const c = await connected(gw, { token: TOKEN });
    const r = await c.runTool("fs_write", { path: "x.txt", content: "x" });
    c.close();
    await gw.stop();
    assert.match(r.text, /blocked/);
  });

  test("a second gateway on a taken port exits 1", async () => {
    const home = makeHome(baseConfig());
    const gw = await startGateway({ env: home.env, port: await freePort() });
    const r = await runCli(["gateway", "run", "--bind", "loopback", "--port", String(gw.port)], home.env);
    await gw.stop();
    assert.equal(r.code, 1);
    assert.match(r.stdout, /already in use/);
  });
});
