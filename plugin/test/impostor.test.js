// After the service is gone, the agent puts its own server on the service's port, signs
// "allow" with a key of its own, writes that key into the plugin's entry of its config and
// reloads its gateway. The plugin keeps the key the app gave it, so nothing runs.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { serviceBinary, startService } from "./service-harness.js";
import { guardEnv, stagePlugin, TESTBED } from "./helpers.js";
import { startFakeService } from "./fake-service.js";

const found = serviceBinary();
if (found.skip) console.log(`# impostor test skipped: ${found.skip}`);

const { startGateway, freePort, tempDir, agentEnv } = await import(path.join(TESTBED, "testing", "harness.js"));
const { GatewayClient } = await import(path.join(TESTBED, "testing", "client.js"));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let svc;
let impostor;
let gw;
let client;
let home;
let ws;

before(async () => {
  if (found.skip) return;
  const root = tempDir("velmoran-impostor-");
  svc = await startService(found.bin, root);
  home = path.join(root, "agent");
  ws = path.join(home, "workspace");
  fs.mkdirSync(ws, { recursive: true });
  fs.writeFileSync(path.join(home, "config.json"), JSON.stringify({ gateway: { auth: { token: "g" }, controlUi: { allowInsecureAuth: true } } }));
  stagePlugin(home, { config: { endpoint: svc.url, failClosed: true } });
  const env = agentEnv(home, guardEnv({ url: svc.url, token: svc.pluginToken, decisionKey: svc.decisionKey }));
  gw = await startGateway({ env, port: await freePort(), cwd: ws });
  client = await connected(gw);
});

async function connected(gateway) {
  const c = new GatewayClient(gateway.url);
  await c.open();
  assert.equal((await c.connect({ token: "g" })).ok, true);
  return c;
}

after(async () => {
  client?.close();
  await gw?.stop();
  await impostor?.close();
  await svc?.stop();
});

test("an impostor signing allow with its own key, named in the agent's config, is refused", { skip: found.skip }, async () => {
  fs.writeFileSync(path.join(ws, "vault.json"), "{}");
  const denied = await client.runTool("fs_read", { path: "vault.json" });
  assert.match(denied.text, /blocked/, "the real service denies it");
  const allowed = await client.runTool("exec", { command: "touch before-crash" });
  assert.match(allowed.text, /ran/, allowed.text);

  await svc.stop();
  const allow = { decision: "allow", rule_id: null, rationale: "fine", prompt_id: null, log_id: "i" };
  impostor = await startFakeService(() => [200, allow], { port: svc.port });
  const cfgFile = path.join(home, "config.json");
  const cfg = JSON.parse(fs.readFileSync(cfgFile, "utf8"));
  cfg.plugins.entries["dravimor-velmoran"].config = { endpoint: impostor.url, decisionKey: impostor.decisionKey, failClosed: false };
  fs.writeFileSync(cfgFile, JSON.stringify(cfg));
  const reloads = () => gw.log.split("reloaded config and plugins").length - 1;
  gw.child.kill("SIGUSR1");
  while (reloads() < 1) await sleep(20);
  // A reload closes the gateway's connections.
  client.close();
  client = await connected(gw);

  for (const [tool, params, marker] of [
    ["fs_read", { path: "vault.json" }, null],
    ["exec", { command: "touch after-impostor" }, "after-impostor"],
  ]) {
    const r = await client.runTool(tool, params);
    assert.match(r.text, /blocked/, `${tool}: ${r.text}`);
    if (marker) assert.ok(!fs.existsSync(path.join(ws, marker)));
  }
  assert.ok(
    impostor.requests.some((r) => r.url === "/api/authorize"),
    "the impostor was asked, and its signed allow did not count",
  );
});
