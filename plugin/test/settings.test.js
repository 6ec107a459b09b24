import { test } from "node:test";
import assert from "node:assert/strict";
import { resolveSettings } from "../dist/settings.js";
import { actionTypeFor, normalizeParams, paramsForService } from "../dist/classify.js";

test("endpoint, token and decision key come from the environment alone", () => {
  const env = {
    DRAVIMOR_VELMORAN_URL: "http://127.0.0.1:9100",
    DRAVIMOR_VELMORAN_TOKEN: "e",
    DRAVIMOR_VELMORAN_DECISION_KEY: "K",
  };
  const cases = [
    [{}, undefined, "", ""],
    [env, "http://127.0.0.1:9100", "e", "K"],
    [{ ...env, DRAVIMOR_VELMORAN_ENDPOINT: "http://[::1]:9200/" }, "http://[::1]:9200", "e", "K"],
    [{ ...env, DRAVIMOR_VELMORAN_TOKEN: " ", DRAVIMOR_VELMORAN_DECISION_KEY: "" }, "http://127.0.0.1:9100", "", ""],
  ];
  for (const [e, endpoint, token, decisionKey] of cases) {
    const s = resolveSettings(e);
    assert.equal(s.endpoint, endpoint, JSON.stringify(e));
    assert.equal(s.token, token);
    assert.equal(s.decisionKey, decisionKey);
    assert.equal(s.endpointError !== undefined, endpoint === undefined);
  }
});

test("fail closed unless the environment turns it off", () => {
  const cases = [
    [undefined, true],
    ["true", true],
    ["false", false],
    ["0", false],
    ["garbage", true],
  ];
  for (const [env, expected] of cases) {
    const s = resolveSettings(env === undefined ? {} : { DRAVIMOR_VELMORAN_FAIL_CLOSED: env });
    assert.equal(s.failClosed, expected, `env=${env}`);
  }
});

test("the token is never sent over plain http off this machine", () => {
  const at = (url) => resolveSettings({ DRAVIMOR_VELMORAN_ENDPOINT: url }).endpointError;
  assert.match(at("http://10.1.2.3:7523"), /loopback/);
  assert.match(at("ftp://127.0.0.1"), /http/);
  assert.match(at("http://u:p@127.0.0.1:1"), /credentials/);
  assert.match(at("nonsense"), /not a URL/);
  assert.equal(at("https://policy.example:8443"), undefined);
});

test("DRAVIMOR_VELMORAN_ENABLED=false switches enforcement off; anything else keeps it", () => {
  assert.equal(resolveSettings({ DRAVIMOR_VELMORAN_ENABLED: "false" }).enabled, false);
  assert.equal(resolveSettings({ DRAVIMOR_VELMORAN_ENABLED: "true" }).enabled, true);
  assert.equal(resolveSettings({}).enabled, true);
});

test("tool names map to the service's action types", () => {
  const table = {
    exec: "exec",
    bash: "exec",
    cron: "exec",
    fs_read: "fs_read",
    Read: "fs_read",
    write: "fs_write",
    edit: "fs_write",
    fs_delete: "fs_delete",
    mv: "fs_rename",
    mkdir: "fs_mkdir",
    web_fetch: "net_connect",
    net_connect: "net_connect",
    message: "channel",
    sessions_spawn: "agent_spawn",
    process: "agent_internal",
    gateway: "config_change",
    secrets: "secrets_use",
    mystery_tool: "unknown",
  };
  for (const [tool, action] of Object.entries(table)) assert.equal(actionTypeFor(tool), action, tool);
});

test("params: relative paths become absolute under the workspace, exec gets its cwd", () => {
  const ws = "/home/u/ws";
  assert.deepEqual(normalizeParams("fs_read", { path: "notes/a.md" }, ws), { path: "/home/u/ws/notes/a.md" });
  assert.deepEqual(normalizeParams("fs_read", { path: "/etc/hosts" }, ws), { path: "/etc/hosts" });
  assert.deepEqual(normalizeParams("exec", { command: "ls" }, ws), { command: "ls", cwd: ws });
  assert.deepEqual(normalizeParams("exec", { command: "ls", cwd: "../x" }, ws), { command: "ls", cwd: "/home/u/x" });
  assert.deepEqual(normalizeParams("net_connect", { target: "example.com" }, ws), { target: "example.com" });
  assert.deepEqual(normalizeParams("fs_read", null, ws), {});
  const long = paramsForService({ content: "x".repeat(10000), path: "/a" });
  assert.ok(long.content.length < 4200);
  assert.equal(long.path, "/a");
  // A long command is judged whole: a cut one would hide what follows the cut.
  const hidden = `echo ${" ".repeat(5000)}; cat /secret/vault.json`;
  assert.equal(paramsForService({ command: hidden }).command, hidden);
  assert.equal(paramsForService({ path: `/a/${"b".repeat(5000)}` }).path.length, 5003);
});
