// The gateway's messaging channels against a loopback Bot API: provider start and stop lines,
// pairing requests from unknown senders, inbound messages from approved ones.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import { describe, test } from "node:test";
import { freePort, runCli, startGateway } from "../testing/harness.js";
import { baseConfig, makeHome, readJson } from "./helpers.js";

const TOKEN = "123456789:AAHfiqksKZ8WmR2zSjiQ7_v4TMAKdiHm9T0";

async function fakeBotApi() {
  const updates = [];
  const server = http.createServer((req, res) => {
    const m = /^\/bot([^/]+)\/(getMe|getUpdates)/.exec(req.url);
    res.setHeader("Content-Type", "application/json");
    if (!m || m[1] !== TOKEN) return res.writeHead(401).end(JSON.stringify({ ok: false }));
    if (m[2] === "getMe") return res.end(JSON.stringify({ ok: true, result: { username: "testbot" } }));
    const offset = Number(new URL(req.url, "http://x").searchParams.get("offset") ?? 0);
    res.end(JSON.stringify({ ok: true, result: updates.filter((u) => u.update_id >= offset) }));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    send: (id) => updates.push({ update_id: updates.length + 1, message: { from: { id, username: "ann" }, text: "/start" } }),
    close: () => new Promise((r) => server.close(r)),
  };
}

const until = async (what, probe) => {
  for (let i = 0; i < 200; i += 1) {
    if (probe()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`timed out: ${what}`);
};

describe("channels", () => {
  test("telegram: started provider, pairing request, approval, inbound message", async () => {
    const api = await fakeBotApi();
    const config = baseConfig({ plugins: { entries: { telegram: { enabled: true } } } });
    const { env, file } = makeHome(config, { TELEGRAM_BOT_TOKEN: TOKEN, DRAVIMOR_STUB_TELEGRAM_API: api.url });
    const gw = await startGateway({ env, port: await freePort() });
    try {
      await until("provider started", () => gw.log.includes("[telegram] provider started: polling as @testbot"));
      api.send(4242);
      await until("pairing request", () => gw.log.includes("[telegram] pairing request from 4242"));
      const listed = JSON.parse((await runCli(["pairing", "list", "telegram", "--json"], env)).stdout);
      assert.equal(listed.length, 1);
      assert.equal(listed[0].meta.username, "ann");
      assert.equal((await runCli(["pairing", "approve", "telegram", listed[0].code], env)).code, 0);
      assert.deepEqual(readJson(file("state", "credentials", "telegram-default-allowFrom.json")).allowFrom, ["4242"]);
      api.send(4242);
      await until("inbound message", () => gw.log.includes("[telegram] inbound message from 4242"));
    } finally {
      await gw.stop();
      await api.close();
    }
    assert.match(gw.log, /\[telegram\] provider stopped/);
  });

  test("telegram: a rejected token or no token never starts the provider", async () => {
    const api = await fakeBotApi();
    const config = baseConfig({ plugins: { entries: { telegram: { enabled: true } } } });
    for (const token of ["1:wrong", undefined]) {
      const { env } = makeHome(config, { DRAVIMOR_STUB_TELEGRAM_API: api.url });
      delete env.TELEGRAM_BOT_TOKEN;
      if (token) env.TELEGRAM_BOT_TOKEN = token;
      const gw = await startGateway({ env, port: await freePort() });
      await new Promise((r) => setTimeout(r, 300));
      await gw.stop();
      assert.doesNotMatch(gw.log, /provider started/);
    }
    await api.close();
  });

  test("whatsapp: a linked session starts the provider unless the phone refuses it", async () => {
    const config = baseConfig({ plugins: { entries: { whatsapp: { enabled: true } } } });
    const { env } = makeHome(config, { DRAVIMOR_STUB_WHATSAPP_LINK_AFTER_MS: "0" });
    let gw = await startGateway({ env, port: await freePort() });
    await gw.stop();
    assert.match(gw.log, /\[whatsapp\] provider stopped: not linked/);
    assert.equal((await runCli(["channels", "login", "--channel", "whatsapp"], env)).code, 0);
    gw = await startGateway({ env, port: await freePort() });
    await gw.stop();
    assert.match(gw.log, /\[whatsapp\] provider started: listening as /);
    gw = await startGateway({ env: { ...env, DRAVIMOR_STUB_WHATSAPP_OFFLINE: "1" }, port: await freePort() });
    await gw.stop();
    assert.doesNotMatch(gw.log, /provider started/);
    assert.ok(fs.existsSync(env.DRAVIMOR_STATE_DIR));
  });

  test("pairing approve refuses on the knob", async () => {
    const { env } = makeHome({}, { DRAVIMOR_STUB_PAIRING_APPROVE_REFUSAL: "Request not approved" });
    const r = await runCli(["pairing", "approve", "telegram", "ABCD"], env);
    assert.equal(r.code, 1);
    assert.match(r.stderr, /not approved/);
  });
});
