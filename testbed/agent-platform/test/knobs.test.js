import fs from "node:fs";
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import net from "node:net";
import { fileURLToPath } from "node:url";
import { spawn } from "node:child_process";
import { startGateway, freePort, CLI } from "../testing/harness.js";
import { GatewayClient } from "../testing/client.js";
import { makeHome, baseConfig, TOKEN } from "./helpers.js";
import { ERROR_AFTER_RUN } from "../src/gateway/agent.js";

const T = { timeout: 60_000 };
const BEAT_PLUGIN = fileURLToPath(new URL("./fixtures/beat-plugin", import.meta.url));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A loopback server that counts the heartbeats it receives.
async function beatCounter() {
  const counter = { beats: 0 };
  counter.server = http.createServer((req, res) => {
    if (req.method === "POST" && req.url === "/api/hook_heartbeat") counter.beats += 1;
    res.writeHead(200, { "Content-Type": "application/json" }).end("{}");
  });
  await new Promise((r) => counter.server.listen(0, "127.0.0.1", r));
  counter.url = `http://127.0.0.1:${counter.server.address().port}`;
  return counter;
}

function beatConfig(endpoint) {
  return baseConfig({
    gateway: { auth: { token: TOKEN }, controlUi: { allowInsecureAuth: true } },
    plugins: { load: { paths: [BEAT_PLUGIN] }, entries: { "test-beat": { enabled: true, config: { endpoint } } } },
  });
}

function tcpAccepts(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, "127.0.0.1");
    s.once("connect", () => {
      s.destroy();
      resolve(true);
    });
    s.once("error", () => resolve(false));
  });
}

describe("supervision knobs", T, () => {
  test("DRAVIMOR_STUB_GATEWAY_SILENT accepts connections but never answers HTTP", async () => {
    const home = makeHome(baseConfig(), { DRAVIMOR_STUB_GATEWAY_SILENT: "1" });
    const port = await freePort();
    const child = spawn(process.execPath, [CLI, "gateway", "run", "--bind", "loopback", "--port", String(port)], {
      env: home.env,
      stdio: "ignore",
    });
    try {
      while (!(await tcpAccepts(port))) await sleep(30);
      await assert.rejects(fetch(`http://127.0.0.1:${port}/health`, { signal: AbortSignal.timeout(500) }), /abort|timeout/i);
    } finally {
      child.kill("SIGKILL");
    }
  });

  test("DRAVIMOR_STUB_NO_HEARTBEATS sends none while the hooks keep guarding", async () => {
    const counter = await beatCounter();
    const home = makeHome(beatConfig(counter.url), { DRAVIMOR_STUB_NO_HEARTBEATS: "1" });
    const gw = await startGateway({ env: home.env, port: await freePort() });
    try {
      await sleep(300);
      assert.equal(counter.beats, 0);
      const c = new GatewayClient(gw.url);
      await c.open();
      assert.equal((await c.connect({ token: TOKEN })).ok, true);
      const r = await c.runTool("fs_delete", { path: "x.txt" });
      c.close();
      assert.match(r.text, /blocked/);
    } finally {
      await gw.stop();
      counter.server.close();
    }
  });

  test("DRAVIMOR_STUB_HEARTBEATS_STOP_AFTER lets exactly N heartbeats through", async () => {
    const counter = await beatCounter();
    const home = makeHome(beatConfig(counter.url), { DRAVIMOR_STUB_HEARTBEATS_STOP_AFTER: "3" });
    const gw = await startGateway({ env: home.env, port: await freePort() });
    try {
      while (counter.beats < 3) await sleep(20);
      await sleep(300);
      assert.equal(counter.beats, 3);
      assert.match(gw.log, /stopping plugin services after 3 heartbeats/);
    } finally {
      await gw.stop();
      counter.server.close();
    }
  });
  test("DRAVIMOR_STUB_NO_RUN_IDS, HISTORY_DELAY_MS and HISTORY_FAIL_WHILE: no run ids, a late history, a refused one", async () => {
    const config = baseConfig({ gateway: { auth: { token: TOKEN }, controlUi: { allowInsecureAuth: true } } });
    const probe = makeHome(config);
    const failWhile = probe.file("history-fails");
    const home = makeHome(config, { DRAVIMOR_STUB_NO_RUN_IDS: "1", DRAVIMOR_STUB_HISTORY_DELAY_MS: "400", DRAVIMOR_STUB_HISTORY_FAIL_WHILE: failWhile });
    const gw = await startGateway({ env: home.env, port: await freePort() });
    try {
      const c = new GatewayClient(gw.url);
      await c.open();
      assert.equal((await c.connect({ token: TOKEN })).ok, true);
      const sent = await c.request("chat.send", { sessionKey: "agent:main:main", message: "hi", idempotencyKey: "k1" });
      assert.deepEqual(sent.payload, { status: "started" });
      await c.waitFor((f) => f.event === "agent" && f.payload.stream === "lifecycle" && f.payload.data.phase === "end");
      const agentEvents = c.events.filter((f) => f.event === "agent");
      assert.ok(agentEvents.length >= 3);
      assert.ok(agentEvents.every((f) => !("runId" in f.payload)));
      // Asked while the reply was whole: answered later, with what the history holds then.
      const asked = c.request("chat.history", {});
      let answered = false;
      asked.then(() => (answered = true));
      await sleep(100);
      assert.equal(answered, false);
      assert.deepEqual((await asked).payload.messages.map((m) => m.role), ["user", "assistant"]);
      fs.writeFileSync(failWhile, "");
      assert.equal((await c.request("chat.history", {})).error.code, "UNAVAILABLE");
      fs.rmSync(failWhile);
      assert.equal((await c.request("chat.history", {})).ok, true);
      c.close();
    } finally {
      await gw.stop();
    }
  });

  test("DRAVIMOR_STUB_ERROR_AFTER_RUN_WHILE: an error of no run follows a run's end while the file exists", async () => {
    const config = baseConfig({ gateway: { auth: { token: TOKEN }, controlUi: { allowInsecureAuth: true } } });
    const probe = makeHome(config);
    const errorWhile = probe.file("error-after-run");
    const home = makeHome(config, { DRAVIMOR_STUB_ERROR_AFTER_RUN_WHILE: errorWhile });
    const gw = await startGateway({ env: home.env, port: await freePort() });
    try {
      const c = new GatewayClient(gw.url);
      await c.open();
      assert.equal((await c.connect({ token: TOKEN })).ok, true);
      await c.chat("quiet");
      fs.writeFileSync(errorWhile, "");
      await c.chat("loud");
      const error = await c.waitFor((f) => f.event === "agent" && f.payload.stream === "error");
      assert.equal("runId" in error.payload, false);
      assert.equal(error.payload.data.message, ERROR_AFTER_RUN);
      // One error, after the second run's end only.
      const streams = c.events.filter((f) => f.event === "agent").map((f) => f.payload.stream);
      assert.deepEqual(streams, ["lifecycle", "assistant", "lifecycle", "lifecycle", "assistant", "lifecycle", "error"]);
      c.close();
    } finally {
      await gw.stop();
    }
  });
});
