import { spawn } from "node:child_process";
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { runCli, tempDir, agentEnv, CLI } from "../testing/harness.js";
import { makeHome, readJson, GUARD_PLUGIN } from "./helpers.js";

describe("version and environment", () => {
  test("--version prints the package version, also after --no-color", async () => {
    const { env } = makeHome();
    const pkg = readJson(new URL("../package.json", import.meta.url));
    for (const args of [["--version"], ["--no-color", "--version"]]) {
      const r = await runCli(args, env);
      assert.equal(r.code, 0);
      assert.equal(r.stdout.trim(), pkg.version);
    }
    const forced = await runCli(["--version"], { ...env, DRAVIMOR_STUB_VERSION: "2030.1.1" });
    assert.equal(forced.stdout.trim(), "2030.1.1");
  });

  test("DRAVIMOR_CONFIG_PATH and DRAVIMOR_STATE_DIR are honoured apart from the home", async () => {
    const home = tempDir();
    const other = tempDir();
    const cfg = path.join(other, "elsewhere.json");
    fs.writeFileSync(cfg, JSON.stringify({ marker: "here" }));
    const env = { ...agentEnv(home), DRAVIMOR_CONFIG_PATH: cfg, DRAVIMOR_STATE_DIR: path.join(other, "st") };
    const r = await runCli(["config", "get", "marker"], env);
    assert.equal(r.stdout.trim(), "here");
    assert.equal((await runCli(["models", "auth", "login", "--provider", "anthropic"], env)).code, 0);
    assert.ok(fs.existsSync(path.join(other, "st", "agents", "main", "agent", "auth-profiles.json")));
  });

  test("unknown commands fail and forced failures exit 1", async () => {
    const { env } = makeHome();
    assert.equal((await runCli(["frobnicate"], env)).code, 1);
    const r = await runCli(["config", "validate"], { ...env, DRAVIMOR_STUB_FAIL_COMMANDS: "doctor, config validate" });
    assert.equal(r.code, 1);
    assert.match(r.stderr, /forced/);
  });
});

describe("output forms", () => {
  test("the listing knob moves the JSON listing to stderr with exit 1", async () => {
    const { env } = makeHome({ plugins: { load: { paths: [GUARD_PLUGIN] } } });
    const plain = await runCli(["--no-color", "plugins", "list", "--json"], env);
    assert.equal(plain.code, 0);
    const forced = await runCli(["--no-color", "plugins", "list", "--json"], {
      ...env,
      DRAVIMOR_STUB_PLUGINS_LIST_STDERR: "1",
    });
    assert.equal(forced.code, 1);
    assert.equal(forced.stdout, "");
    assert.deepEqual(JSON.parse(forced.stderr), JSON.parse(plain.stdout));
  });

  test("the text knob prints a list without the leading bracket", async () => {
    const { env } = makeHome({ plugins: { allow: ["dravimor-velmoran", "device-pair"] } });
    const r = await runCli(["config", "get", "plugins.allow"], { ...env, DRAVIMOR_STUB_CONFIG_GET_TEXT: "1" });
    assert.equal(r.code, 0);
    assert.equal(r.stdout, "dravimor-velmoran,device-pair\n");
  });
});

describe("config", () => {
  test("get prints arrays as JSON and fails on a missing path", async () => {
    const { env } = makeHome({ plugins: { allow: ["dravimor-velmoran", "device-pair"] } });
    const r = await runCli(["--no-color", "config", "get", "plugins.allow"], env);
    assert.equal(r.code, 0);
    assert.ok(r.stdout.trim().startsWith("["));
    assert.deepEqual(JSON.parse(r.stdout), ["dravimor-velmoran", "device-pair"]);
    const missing = await runCli(["config", "get", "plugins.nothing"], env);
    assert.equal(missing.code, 1);
    assert.match(missing.stderr, /not found/);
  });

  const cases = [
    { name: "valid", config: { gateway: { port: 18789 } }, code: 0, text: /Config valid/ },
    {
      name: "unknown plugin config key",
      config: {
        plugins: {
          load: { paths: [GUARD_PLUGIN] },
          entries: { "test-guard": { enabled: true, config: { blockTools: [], token: "x" } } },
        },
      },
      code: 1,
      text: /test-guard\.config\.token: unknown key/,
    },
    {
      name: "missing required plugin key",
      config: { plugins: { load: { paths: [GUARD_PLUGIN] }, entries: { "test-guard": { enabled: true, config: {} } } } },
      code: 1,
      text: /missing required key 'blockTools'/,
    },
    { name: "allow not an array", config: { plugins: { allow: "dravimor-velmoran" } }, code: 1, text: /plugins.allow/ },
  ];
  for (const c of cases) {
    test(`validate: ${c.name}`, async () => {
      const { env } = makeHome(c.config);
      const r = await runCli(["config", "validate"], env);
      assert.equal(r.code, c.code);
      assert.match(r.stdout + r.stderr, c.text);
    });
  }

  test("validate and get refuse a config that is not JSON", async () => {
    const { env, file } = makeHome();
    fs.writeFileSync(file("config.json"), "{ not json");
    assert.equal((await runCli(["config", "validate"], env)).code, 1);
    assert.equal((await runCli(["config", "get", "gateway"], env)).code, 1);
  });
});

describe("plugins", () => {
  test("list names a plugin found on the load paths, with its status", async () => {
    const parent = path.dirname(GUARD_PLUGIN);
    const { env } = makeHome({
      plugins: {
        load: { paths: [parent, GUARD_PLUGIN] },
        entries: { "test-guard": { enabled: true, config: { blockTools: [] } } },
      },
    });
    const r = await runCli(["--no-color", "plugins", "list", "--json"], env);
    assert.equal(r.code, 0);
    const rows = JSON.parse(r.stdout).plugins.filter((p) => p.id === "test-guard");
    assert.equal(rows.length, 1, "the same folder twice is listed once");
    assert.equal(rows[0].status, "loaded");
    assert.equal(rows[0].version, "1.0.0");
    const text = await runCli(["plugins", "list"], env);
    assert.match(text.stdout, /test-guard\s+loaded/);
  });

  test("enable turns an entry on, adds it to the allow list, and is idempotent", async () => {
    const { env, file } = makeHome({ plugins: { allow: ["dravimor-velmoran"], entries: {} } });
    const r = await runCli(["plugins", "enable", "whatsapp"], env);
    assert.equal(r.code, 0);
    const cfg = readJson(file("config.json"));
    assert.equal(cfg.plugins.entries.whatsapp.enabled, true);
    assert.deepEqual(cfg.plugins.allow, ["dravimor-velmoran", "whatsapp"]);
    const again = await runCli(["plugins", "enable", "whatsapp"], env);
    assert.equal(again.code, 0);
    assert.match(again.stderr, /already enabled/);
    assert.equal((await runCli(["plugins", "enable", "no-such-plugin"], env)).code, 1);
  });
});

describe("doctor", () => {
  test("--yes creates missing folders and passes; a broken plugin config fails it", async () => {
    const { env, file } = makeHome({ gateway: { auth: { token: "t" } } });
    const r = await runCli(["doctor", "--non-interactive", "--yes"], env);
    assert.equal(r.code, 0, r.stdout);
    assert.ok(fs.existsSync(file("workspace")));
    assert.ok(fs.existsSync(file("state")));
    const bad = makeHome({ plugins: { load: { paths: [GUARD_PLUGIN] }, entries: { "test-guard": { enabled: true } } } });
    assert.equal((await runCli(["doctor", "--non-interactive", "--yes"], bad.env)).code, 1);
  });
});

describe("pairing", () => {
  test("list shows pending codes in JSON and text; approve moves the sender to allowFrom", async () => {
    const { env, file } = makeHome();
    fs.mkdirSync(file("state", "credentials"), { recursive: true });
    fs.writeFileSync(
      file("state", "credentials", "telegram-pairing.json"),
      JSON.stringify({ version: 1, requests: [{ id: "4242", code: "ABCD2345", createdAt: "2026-01-01T00:00:00Z" }] }),
    );
    const json = await runCli(["pairing", "list", "telegram", "--json"], env);
    assert.equal(json.code, 0);
    assert.deepEqual(
      JSON.parse(json.stdout).map((r) => [r.code, r.status]),
      [["ABCD2345", "pending"]],
    );
    assert.match((await runCli(["pairing", "list", "telegram"], env)).stdout, /^Pending: ABCD2345$/m);
    const wrong = await runCli(["pairing", "approve", "telegram", "ZZZZ9999"], env);
    assert.equal(wrong.code, 1);
    const ok = await runCli(["pairing", "approve", "telegram", "abcd2345"], env);
    assert.equal(ok.code, 0);
    assert.match(ok.stdout, /Approved/);
    assert.deepEqual(readJson(file("state", "credentials", "telegram-default-allowFrom.json")).allowFrom, ["4242"]);
    assert.equal((await runCli(["pairing", "list", "telegram", "--json"], env)).stdout.trim(), "[]");
  });

  test("a channel name cannot leave the credentials folder", async () => {
    const { env } = makeHome();
    assert.equal((await runCli(["pairing", "list", "../../etc", "--json"], env)).code, 1);
  });
});

describe("channels and models", () => {
  test("whatsapp login writes a session, logout removes it", async () => {
    const { env, file } = makeHome();
    const r = await runCli(["channels", "login", "--channel", "whatsapp", "--verbose"], {
      ...env,
      DRAVIMOR_STUB_WHATSAPP_LINK_AFTER_MS: "0",
    });
    assert.equal(r.code, 0);
    assert.match(r.stdout, /pairing code: [A-Z2-9]{4}-[A-Z2-9]{4}$/m);
    const creds = file("state", "credentials", "whatsapp", "default", "creds.json");
    assert.ok(fs.existsSync(creds));
    assert.equal((await runCli(["channels", "logout", "--channel", "whatsapp"], env)).code, 0);
    assert.ok(!fs.existsSync(creds));
  });

  test("models auth login stores an oauth profile readable only by the user; the fail knob refuses", async () => {
    const { env, file } = makeHome();
    const r = await runCli(["models", "auth", "login", "--provider", "openai-codex"], env);
    assert.equal(r.code, 0);
    // The sign-in page, on a line of its own, as an OAuth CLI prints it.
    assert.match(r.stdout, /^  https:\/\/auth\.openai-codex\.example\/oauth\/authorize\?\S*state=[0-9a-f]{32}$/m);
    const f = file("state", "agents", "main", "agent", "auth-profiles.json");
    const prof = readJson(f).profiles["openai-codex:default"];
    assert.equal(prof.type, "oauth");
    assert.ok(prof.access.length > 10);
    assert.equal(fs.statSync(f).mode & 0o077, 0);
    const failed = await runCli(["models", "auth", "login", "--provider", "anthropic"], { ...env, DRAVIMOR_STUB_LOGIN_FAIL: "1" });
    assert.equal(failed.code, 1);
    assert.match(failed.stderr, /failed/);
  });

  test("DRAVIMOR_STUB_LOGIN_HANG keeps the login running, with or without the stored credential", async () => {
    for (const when of ["before", "after"]) {
      const { env, file } = makeHome();
      const child = spawn(process.execPath, [CLI, "models", "auth", "login", "--provider", "anthropic"], {
        env: { ...env, DRAVIMOR_STUB_LOGIN_HANG: when },
        stdio: ["ignore", "pipe", "pipe"],
      });
      let out = "";
      child.stdout.on("data", (d) => (out += d));
      while (!out.includes("Waiting for the browser")) await new Promise((r) => setTimeout(r, 20));
      assert.equal(child.exitCode, null, when);
      const stored = fs.existsSync(file("state", "agents", "main", "agent", "auth-profiles.json"));
      assert.equal(stored, when === "after", when);
      const closed = new Promise((r) => child.once("close", (code, signal) => r(signal)));
      child.kill("SIGTERM");
      assert.equal(await closed, "SIGTERM");
    }
  });
});
