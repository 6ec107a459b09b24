import { test } from "node:test";
import assert from "node:assert/strict";
import { resolveSettings } from "../dist/settings.js";
import { actionTypeFor, normalizeParams, paramsForService } from "../dist/classify.js";

test("endpoint and token: the gateway environment wins over the plugin config", () => {
  const cases = [
    [{}, {}, "http://127.0.0.1:7523", ""],
    [{ endpoint: "http://127.0.0.1:9000", token: "c" }, {}, "http://127.0.0.1:9000", "c"],
    [{ endpoint: "http://127.0.0.1:9000" }, { DRAVIMOR_VELMORAN_URL: "http://127.0.0.1:9100" }, "http://127.0.0.1:9100", ""],
    [
      { endpoint: "http://127.0.0.1:9000", token: "c" },
      { DRAVIMOR_VELMORAN_URL: "http://127.0.0.1:9100", DRAVIMOR_VELMORAN_ENDPOINT: "http://[::1]:9200/", DRAVIMOR_VELMORAN_TOKEN: "e" },
      "http://[::1]:9200",
      "e",
    ],
  ];
  for (const [config, env, endpoint, token] of cases) {
    const s = resolveSettings(config, env);
    assert.equal(s.endpoint, endpoint, JSON.stringify({ config, env }));
    assert.equal(s.token, token);
    assert.equal(s.endpointError, undefined);
  }
});

test("fail closed unless explicitly turned off and not turned on elsewhere", () => {
  const cases = [
    [undefined, undefined, true],
    [false, undefined, false],
    [undefined, "false", false],
    [false, "true", true],
    [true, "false", true],
    [false, "garbage", false],
  ];
  for (const [cfg, env, expected] of cases) {
    const s = resolveSettings(cfg === undefined ? {} : { failClosed: cfg }, env === undefined ? {} : { DRAVIMOR_VELMORAN_FAIL_CLOSED: env });
    assert.equal(s.failClosed, expected, `config=${cfg} env=${env}`);
  }
});

test("the token is never sent over plain http off this machine", () => {
  assert.match(resolveSettings({ endpoint: "http://10.1.2.3:7523" }, {}).endpointError, /loopback/);
  assert.match(resolveSettings({ endpoint: "ftp://127.0.0.1" }, {}).endpointError, /http/);
  assert.match(resolveSettings({ endpoint: "http://u:p@127.0.0.1:1" }, {}).endpointError, /credentials/);
  assert.match(resolveSettings({ endpoint: "nonsense" }, {}).endpointError, /not a URL/);
  assert.equal(resolveSettings({ endpoint: "https://policy.example:8443" }, {}).endpointError, undefined);
});

test("DRAVIMOR_VELMORAN_ENABLED=false switches enforcement off; anything else keeps it", () => {
  assert.equal(resolveSettings({}, { DRAVIMOR_VELMORAN_ENABLED: "false" }).enabled, false);
  assert.equal(resolveSettings({}, { DRAVIMOR_VELMORAN_ENABLED: "true" }).enabled, true);
  assert.equal(resolveSettings({}, {}).enabled, true);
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
