// The whole road of a guarded action: stand-in gateway -> this plugin -> real service.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { serviceBinary, startService } from "./service-harness.js";
import { guardEnv, stagePlugin, TESTBED } from "./helpers.js";

const found = serviceBinary();
if (found.skip) console.log(`# e2e skipped: ${found.skip}`);

const { startGateway, freePort, tempDir, agentEnv } = await import(path.join(TESTBED, "testing", "harness.js"));
const { GatewayClient } = await import(path.join(TESTBED, "testing", "client.js"));

const GATEWAY_TOKEN = "e2e-gateway-token";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sql = (db, statement, ...flags) => execFileSync("sqlite3", [...flags, db, statement], { encoding: "utf8" });

describe("guarded agent against the real policy service", { skip: found.skip, timeout: 120_000 }, () => {
  let root;
  let svc;
  let gw;
  let client;
  let ws;
  let outside;

  before(async () => {
    root = tempDir("quenmarle-e2e-");
    svc = await startService(found.bin, root);
    // The managed agent home sits where the service looks for the workspace.
    const home = path.join(root, "data", "DravimorVelmoran", "dravimor");
    ws = path.join(home, "workspace");
    outside = path.join(root, "outside");
    fs.mkdirSync(ws, { recursive: true });
    fs.mkdirSync(outside, { recursive: true });
    fs.writeFileSync(
      path.join(home, "config.json"),
      JSON.stringify({ gateway: { auth: { mode: "token", token: GATEWAY_TOKEN }, controlUi: { allowInsecureAuth: true } } }),
    );
    stagePlugin(home, { config: { endpoint: svc.url, failClosed: true } });
    const env = agentEnv(home, {
      HOME: path.join(root, "home"),
      XDG_DATA_HOME: path.join(root, "data"),
      ...guardEnv({ url: svc.url, token: svc.pluginToken, decisionKey: svc.decisionKey }),
    });
    gw = await startGateway({ env, port: await freePort(), cwd: ws });
    client = new GatewayClient(gw.url);
    await client.open();
    const res = await client.connect({ token: GATEWAY_TOKEN });
    assert.equal(res.ok, true, JSON.stringify(res.error));
  });

  after(async () => {
    client?.close();
    await gw?.stop();
    await svc?.stop();
  });

  test("the plugin is loaded and speaks with the scoped plugin token", async () => {
    assert.match(gw.log, /loaded dravimor-velmoran 0\.1\.349/);
    assert.ok(svc.pluginToken, "service config has a plugin_token");
    assert.notEqual(svc.pluginToken, svc.adminToken);
    for (const [method, p] of [
      ["GET", "/api/status"],
      ["GET", "/api/prompts/pending"],
      ["GET", "/api/hook_heartbeat"],
    ]) {
      const r = await svc.api(method, p, undefined, svc.pluginToken);
      assert.ok(r.status === 401 || r.status === 403, `plugin token on ${p} gave ${r.status}`);
    }
  });

  test("a tool call inside the workspace runs", async () => {
    const r = await client.runTool("fs_write", { path: "inside.txt", content: "hello" });
    assert.match(r.text, /ran/, r.text);
    assert.equal(fs.readFileSync(path.join(ws, "inside.txt"), "utf8"), "hello");
    const ex = await client.runTool("exec", { command: "touch made-by-exec" });
    assert.match(ex.text, /ran/, ex.text);
    assert.ok(fs.existsSync(path.join(ws, "made-by-exec")));
  });

  test("a read of vault.json is denied and does not run", async () => {
    fs.writeFileSync(path.join(ws, "vault.json"), '{"secret":"s3cr3t-value"}');
    const r = await client.runTool("fs_read", { path: "vault.json" });
    assert.match(r.text, /blocked/);
    assert.match(r.text, /Protected path/);
    assert.doesNotMatch(r.text, /s3cr3t-value/);
  });

  test("an exec outside the workspace prompts; allow lets it run, deny stops it", async () => {
    // The rule goes straight into the store: evaluation reads rules afresh per request.
    sql(
      svc.dbFile,
      "INSERT INTO rules (id, enabled, effect, action_type, subject, target_spec, scope, precedence, created_at, updated_at, notes) " +
        "VALUES ('e2e-prompt-exec', 1, 'prompt', 'exec', '*', '{}', '{}', 100, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', 'ask before commands')",
    );
    for (const [decision, marker, ran] of [
      ["allow", "allowed-marker", true],
      ["deny", "denied-marker", false],
    ]) {
      const run = client.runTool("exec", { command: `touch ${marker}`, cwd: outside });
      let prompt;
      while (!prompt) {
        const pending = await svc.api("GET", "/api/prompts/pending");
        prompt = pending.body.prompts?.find((p) => JSON.stringify(p.request).includes(marker));
        if (!prompt) await sleep(50);
      }
      assert.equal(prompt.action_type, "exec");
      assert.ok(!fs.existsSync(path.join(outside, marker)), "nothing runs before the answer");
      const d = await svc.api("POST", `/api/prompts/${prompt.id}/decide`, { decision, scope: "once" });
      assert.equal(d.status, 200, JSON.stringify(d.body));
      const r = await run;
      assert.equal(fs.existsSync(path.join(outside, marker)), ran, r.text);
    }
  });

  test("every decision is in the audit chain, which stays intact", async () => {
    const entries = JSON.parse(sql(svc.dbFile, "SELECT action_type, decision, request_json FROM audit_log ORDER BY seq", "-json") || "[]");
    const find = (pred) => entries.find((e) => pred(e, JSON.parse(e.request_json)));
    assert.equal(find((e, r) => e.action_type === "fs_write" && String(r.path).endsWith("inside.txt"))?.decision, "allow");
    assert.equal(find((e, r) => e.action_type === "exec" && String(r.command).includes("made-by-exec"))?.decision, "allow");
    assert.equal(find((e, r) => e.action_type === "fs_read" && String(r.path).endsWith("vault.json"))?.decision, "deny");
    assert.equal(find((e, r) => String(r.command).includes("allowed-marker"))?.decision, "prompt_allow");
    assert.equal(find((e, r) => String(r.command).includes("denied-marker"))?.decision, "prompt_deny");
    const status = await svc.api("GET", "/api/status");
    assert.equal(status.body.chain_integrity_ok, true, JSON.stringify(status.body));
  });

  test("after a heartbeat reset the plugin reports again, as the start canary expects", async () => {
    const reset = await svc.api("POST", "/api/hook_heartbeat/reset");
    assert.equal(reset.status, 200);
    for (;;) {
      const hb = await svc.api("GET", "/api/hook_heartbeat");
      if (hb.body.age_ms >= 0) break;
      await sleep(100);
    }
  });

  test("heartbeats keep the hook's age under 5 s", async () => {
    for (let i = 0; i < 3; i++) {
      const hb = await svc.api("GET", "/api/hook_heartbeat");
      assert.equal(hb.status, 200);
      assert.ok(hb.body.age_ms >= 0 && hb.body.age_ms < 5000, JSON.stringify(hb.body));
      await sleep(2500);
    }
  });

  test("with the service stopped the tool is refused (fail closed)", async () => {
    await svc.stop();
    const r = await client.runTool("fs_write", { path: "after-stop.txt", content: "x" });
    assert.match(r.text, /blocked/);
    assert.match(r.text, /unreachable/);
    assert.ok(!fs.existsSync(path.join(ws, "after-stop.txt")));
  });
});
