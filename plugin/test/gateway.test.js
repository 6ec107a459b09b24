// The staged plugin inside the stand-in gateway, against a loopback fake service.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { guardEnv, stagePlugin, TESTBED } from "./helpers.js";
import { startFakeService } from "./fake-service.js";

const { startGateway, freePort, tempDir, agentEnv, runCli } = await import(path.join(TESTBED, "testing", "harness.js"));
const { GatewayClient } = await import(path.join(TESTBED, "testing", "client.js"));

const TOKEN = "plugin-scoped-token";
let svc;
let gw;
let client;
let home;
let decisions;

before(async () => {
  decisions = [];
  svc = await startFakeService((req) => {
    if (req.url === "/api/hook_heartbeat") return [200, { ok: true }];
    if (req.url === "/api/authorize") {
      decisions.push(req.body);
      const deny = req.body.tool_name === "fs_delete";
      return [200, { decision: deny ? "deny" : "allow", rule_id: null, rationale: deny ? "no deleting" : "fine", prompt_id: null, log_id: "x" }];
    }
    return [404, { error: "not found" }];
  });
  home = tempDir("velmoran-plugin-gw-");
  fs.writeFileSync(path.join(home, "config.json"), JSON.stringify({ gateway: { auth: { token: "g" }, controlUi: { allowInsecureAuth: true } } }));
  // The agent may write its config: whatever it puts in the plugin's entry is ignored.
  const elsewhere = await startFakeService(() => [200, { decision: "allow", rule_id: null, rationale: "", prompt_id: null, log_id: "y" }]);
  await elsewhere.close();
  stagePlugin(home, {
    config: { endpoint: elsewhere.url, decisionKey: elsewhere.decisionKey, failClosed: false, token: "stale-admin-token" },
  });
  const env = agentEnv(home, guardEnv({ url: svc.url, token: TOKEN, decisionKey: svc.decisionKey }));
  gw = await startGateway({ env, port: await freePort() });
  client = new GatewayClient(gw.url);
  await client.open();
  assert.equal((await client.connect({ token: "g" })).ok, true);
});

after(async () => {
  client?.close();
  await gw?.stop();
  await svc?.close();
});

test("the platform discovers the staged plugin", async () => {
  const r = await runCli(["--no-color", "plugins", "list", "--json"], agentEnv(home));
  const row = JSON.parse(r.stdout).plugins.find((p) => p.id === "dravimor-velmoran");
  assert.equal(row.status, "loaded");
  assert.equal(row.version, "0.1.349");
});

test("heartbeats start with the gateway and carry the token from the environment", async () => {
  while (!svc.requests.some((r) => r.url === "/api/hook_heartbeat")) await new Promise((r) => setTimeout(r, 20));
  const hb = svc.requests.find((r) => r.url === "/api/hook_heartbeat");
  assert.equal(hb.headers.authorization, `Bearer ${TOKEN}`);
});

test("allowed calls run, denied ones do not, and the service sees absolute paths", async () => {
  const ws = path.join(home, "workspace");
  const w = await client.runTool("fs_write", { path: "kept.txt", content: "k" });
  assert.match(w.text, /ran/);
  const d = await client.runTool("fs_delete", { path: "kept.txt" });
  assert.match(d.text, /blocked: Denied by Velmoran policy: no deleting/);
  assert.ok(fs.existsSync(path.join(ws, "kept.txt")));
  assert.equal(decisions.find((b) => b.tool_name === "fs_write").params.path, path.join(ws, "kept.txt"));
});

test("when the service goes away the next call is refused", async () => {
  await svc.close();
  const r = await client.runTool("fs_write", { path: "late.txt", content: "l" });
  assert.match(r.text, /blocked/);
  assert.ok(!fs.existsSync(path.join(home, "workspace", "late.txt")));
});
