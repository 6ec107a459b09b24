import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { Enforcer } from "../dist/enforcer.js";
import { ServiceClient } from "../dist/service-client.js";
import { Heartbeat } from "../dist/heartbeat.js";
import { register } from "../dist/index.js";
import { startFakeService } from "./fake-service.js";
import { freePortClosed } from "./ports.js";
import { silentLogger, recordingLogger } from "./helpers.js";

const TOKEN = "plugin-token-1";
const CTX = { agentId: "main", sessionKey: "agent:main:main", workspaceDir: "/ws" };

// Trusts the key of the fake service at `url` (see keys below) unless told otherwise.
const keys = new Map();
function enforcer(url, { failClosed = true, token = TOKEN, endpointError, decisionKey = keys.get(url) } = {}) {
  return new Enforcer({
    client: new ServiceClient({ endpoint: url, token, decisionKey }),
    settings: { endpoint: url, token, failClosed, endpointError, decisionKey },
    logger: silentLogger,
  });
}

describe("authorize", () => {
  let svc;
  let next;
  before(async () => {
    svc = await startFakeService((req) => next(req));
    keys.set(svc.url, svc.decisionKey);
  });
  after(() => svc.close());

  test("allow runs the tool with the params the service judged; the request is well formed", async () => {
    next = () => [200, { decision: "allow", rule_id: "workspace-always-allow", rationale: "ok", prompt_id: null, log_id: "l1" }];
    const r = await enforcer(svc.url).beforeToolCall({ toolName: "fs_read", params: { path: "a.txt" } }, CTX);
    assert.deepEqual(r, { params: { path: "/ws/a.txt" } });
    const req = svc.requests.at(-1);
    assert.equal(req.method, "POST");
    assert.equal(req.url, "/api/authorize");
    assert.equal(req.headers.authorization, `Bearer ${TOKEN}`);
    assert.equal(req.body.action_type, "fs_read");
    assert.equal(req.body.tool_name, "fs_read");
    assert.deepEqual(req.body.params, { path: "/ws/a.txt" });
    assert.equal(req.body.subject, "main");
    assert.equal(req.body.session_key, "agent:main:main");
    assert.match(req.body.request_id, /^[0-9a-f-]{36}$/);
    assert.match(req.body.correlation_id, /^[0-9a-f-]{36}$/);
    assert.notEqual(req.body.request_id, req.body.correlation_id);
  });

  test("deny blocks with the service's rationale", async () => {
    next = () => [200, { decision: "deny", rule_id: "immutable-protection", rationale: "Protected path", prompt_id: null, log_id: "l" }];
    const r = await enforcer(svc.url).beforeToolCall({ toolName: "fs_read", params: { path: "vault.json" } }, CTX);
    assert.equal(r.block, true);
    assert.match(r.blockReason, /Protected path/);
  });

  const promptCases = [
    { wait: { status: "decided", decision: "allow", scope: "once" }, allowed: true },
    { wait: { status: "decided", decision: "deny", scope: "once" }, allowed: false, reason: /denied by the user/ },
    { wait: { status: "timeout", decision: "deny", scope: "once" }, allowed: false, reason: /timed out/ },
  ];
  for (const c of promptCases) {
    test(`prompt answered ${c.wait.status}/${c.wait.decision}`, async () => {
      next = (req) =>
        req.url === "/api/authorize"
          ? [200, { decision: "prompt", rule_id: "r", rationale: "ask", prompt_id: "p/1 x", log_id: "l" }]
          : [200, c.wait];
      const r = await enforcer(svc.url).beforeToolCall({ toolName: "exec", params: { command: "ls" } }, CTX);
      const wait = svc.requests.at(-1);
      assert.equal(wait.method, "GET");
      // No timeout_secs of its own: the service's configured prompt time-out applies.
      assert.equal(wait.url, "/api/prompts/p%2F1%20x/wait");
      assert.equal(wait.headers.authorization, `Bearer ${TOKEN}`);
      if (c.allowed) assert.deepEqual(r, { params: { command: "ls", cwd: "/ws" } });
      else {
        assert.equal(r.block, true);
        assert.match(r.blockReason, c.reason);
      }
    });
  }

  const failures = [
    ["401", () => [401, { error: "Unauthorized" }]],
    ["500", () => [500, { error: "audit log: disk full" }]],
    ["odd decision", () => [200, { decision: "maybe" }]],
    ["prompt without id", () => [200, { decision: "prompt", prompt_id: null }]],
    ["404 on wait", (req) => (req.url === "/api/authorize" ? [200, { decision: "prompt", prompt_id: "gone" }] : [404, { error: "Prompt not found" }])],
  ];
  for (const [name, handler] of failures) {
    test(`an answer that is no decision (${name}) blocks, failClosed or not`, async () => {
      next = handler;
      for (const failClosed of [true, false]) {
        const r = await enforcer(svc.url, { failClosed }).beforeToolCall({ toolName: "exec", params: { command: "ls" } }, CTX);
        assert.equal(r?.block, true, `failClosed=${failClosed}`);
      }
    });
  }
});

test("params that cannot be serialised block even when failing open, and nothing is sent", async () => {
  const svc = await startFakeService(() => [200, { decision: "allow" }]);
  keys.set(svc.url, svc.decisionKey);
  try {
    const circular = { a: 1 };
    circular.self = circular;
    for (const params of [{ command: "ls", n: 1n }, { command: "ls", opts: circular }]) {
      const r = await enforcer(svc.url, { failClosed: false }).beforeToolCall({ toolName: "exec", params }, CTX);
      assert.equal(r?.block, true);
      assert.match(r.blockReason, /could not be serialised/);
      assert.doesNotMatch(r.blockReason, /unreachable/);
    }
    assert.equal(svc.requests.length, 0);
  } finally {
    await svc.close();
  }
});

test("an unreachable service blocks when failing closed", async () => {
  const url = `http://127.0.0.1:${await freePortClosed()}`;
  const r = await enforcer(url).beforeToolCall({ toolName: "exec", params: { command: "ls" } }, CTX);
  assert.equal(r.block, true);
  assert.match(r.blockReason, /unreachable/);
  assert.equal(await enforcer(url, { failClosed: false }).beforeToolCall({ toolName: "exec", params: {} }, CTX), undefined);
});

test("without a token or with a refused endpoint nothing is sent and the call is blocked", async () => {
  const svc = await startFakeService(() => [200, { decision: "allow" }]);
  keys.set(svc.url, svc.decisionKey);
  try {
    assert.equal((await enforcer(svc.url, { token: "" }).beforeToolCall({ toolName: "exec", params: {} }, CTX)).block, true);
    const bad = enforcer(svc.url, { endpointError: "plain-http endpoint must be on loopback" });
    assert.equal((await bad.beforeToolCall({ toolName: "exec", params: {} }, CTX)).block, true);
    assert.equal(svc.requests.length, 0);
  } finally {
    await svc.close();
  }
});

test("heartbeats carry the token until stopped", async () => {
  const svc = await startFakeService(() => [200, { ok: true }]);
  keys.set(svc.url, svc.decisionKey);
  const hb = new Heartbeat({ client: new ServiceClient({ endpoint: svc.url, token: TOKEN }), logger: silentLogger, intervalMs: 10 });
  hb.start();
  while (svc.requests.length < 3) await new Promise((r) => setTimeout(r, 5));
  hb.stop();
  await svc.close();
  for (const r of svc.requests) {
    assert.equal(r.method, "POST");
    assert.equal(r.url, "/api/hook_heartbeat");
    assert.equal(r.headers.authorization, `Bearer ${TOKEN}`);
  }
  assert.equal(hb.timer, undefined);
});

test("a heartbeat still in flight is not sent again", async () => {
  let release;
  const svc = await startFakeService(() => new Promise((r) => (release = () => r([200, { ok: true }]))));
  keys.set(svc.url, svc.decisionKey);
  const hb = new Heartbeat({ client: new ServiceClient({ endpoint: svc.url, token: TOKEN }), logger: silentLogger });
  const first = hb.beat();
  while (svc.requests.length < 1) await new Promise((r) => setTimeout(r, 5));
  await hb.beat();
  assert.equal(svc.requests.length, 1);
  release();
  await first;
  await svc.close();
});

test("register adds the hook and the heartbeat service, or nothing when disabled", () => {
  const saved = { ...process.env };
  try {
    const hooks = [];
    const services = [];
    const api = { config: { endpoint: "http://127.0.0.1:1", failClosed: true }, logger: recordingLogger(), on: (n, h) => hooks.push(n), registerService: (s) => services.push(s) };
    process.env.DRAVIMOR_VELMORAN_TOKEN = "secret-token-xyz";
    delete process.env.DRAVIMOR_VELMORAN_ENABLED;
    register(api);
    assert.deepEqual(hooks, ["before_tool_call"]);
    assert.equal(services.length, 1);
    assert.ok(!api.logger.lines.some((l) => l.includes("secret-token-xyz")), "the token is not logged");

    hooks.length = 0;
    services.length = 0;
    process.env.DRAVIMOR_VELMORAN_ENABLED = "false";
    register(api);
    assert.deepEqual(hooks, []);
    assert.equal(services.length, 0);
  } finally {
    process.env = saved;
  }
});

describe("only answers signed by our service count", () => {
  const allow = { decision: "allow", rule_id: null, rationale: "fine", prompt_id: null, log_id: "l" };

  test("an unsigned, a wrongly signed or an unverifiable allow blocks, even when failing open", async () => {
    const impostor = await startFakeService(() => [200, allow], { sign: false });
    const other = await startFakeService(() => [200, allow]);
    const real = await startFakeService(() => [200, allow]);
    try {
      const cases = [
        { name: "unsigned", url: impostor.url, key: real.decisionKey },
        { name: "signed with another key", url: other.url, key: real.decisionKey },
        { name: "no key configured", url: real.url, key: "" },
        { name: "a key that is not one", url: real.url, key: "bm90IGEga2V5" },
      ];
      for (const c of cases) {
        for (const failClosed of [true, false]) {
          const r = await enforcer(c.url, { failClosed, decisionKey: c.key }).beforeToolCall({ toolName: "exec", params: { command: "ls" } }, CTX);
          assert.equal(r?.block, true, `${c.name}, failClosed=${failClosed}`);
          assert.match(r.blockReason, /signed|decision key/, c.name);
        }
      }
      const ok = await enforcer(real.url, { decisionKey: real.decisionKey }).beforeToolCall({ toolName: "exec", params: { command: "ls" } }, CTX);
      assert.equal(ok?.block, undefined);
    } finally {
      await Promise.all([impostor.close(), other.close(), real.close()]);
    }
  });

  test("a signature moved to another request does not count", async () => {
    // Signs over the first request it saw, whatever it is asked next.
    let first;
    const { signingText } = await import("../dist/decision-signature.js");
    const crypto = await import("node:crypto");
    const { publicKey, privateKey } = crypto.generateKeyPairSync("ed25519");
    const key = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url").toString("base64");
    const http = await import("node:http");
    const server = http.createServer((req, res) => {
      let body = "";
      req.on("data", (d) => (body += d));
      req.on("end", () => {
        first ??= body;
        const text = JSON.stringify(allow);
        const sig = crypto.sign(null, Buffer.from(signingText(req.method, req.url, first, text)), privateKey);
        res.writeHead(200, { "Content-Type": "application/json", "X-Velmoran-Signature": sig.toString("base64") });
        res.end(text);
      });
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    const url = `http://127.0.0.1:${server.address().port}`;
    try {
      const e = enforcer(url, { decisionKey: key });
      assert.equal((await e.beforeToolCall({ toolName: "exec", params: { command: "ls" } }, CTX))?.block, undefined);
      const replayed = await e.beforeToolCall({ toolName: "exec", params: { command: "rm -rf /" } }, CTX);
      assert.equal(replayed?.block, true);
    } finally {
      server.closeAllConnections();
      await new Promise((r) => server.close(r));
    }
  });
});
