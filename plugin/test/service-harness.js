// Starts the real policy service binary with all its files in a temp folder.
import fs from "node:fs";
import path from "node:path";
import { spawn } from "node:child_process";
import { freePortClosed } from "./ports.js";

export function serviceBinary() {
  const bin = process.env.VELMORAN_SERVICE_BIN;
  if (!bin) return { skip: "VELMORAN_SERVICE_BIN is not set; build velmoran-service and point it at the binary" };
  if (!fs.existsSync(bin)) return { skip: `VELMORAN_SERVICE_BIN=${bin} does not exist; build velmoran-service first` };
  return { bin: path.resolve(bin) };
}

// root holds home/ and data/; the service keeps config and store under root/svc.
export async function startService(bin, root, port) {
  const svcDir = path.join(root, "svc");
  fs.mkdirSync(svcDir, { recursive: true });
  port ??= await freePortClosed();
  const env = {
    ...process.env,
    HOME: path.join(root, "home"),
    XDG_DATA_HOME: path.join(root, "data"),
    VELMORAN_CONFIG: path.join(svcDir, "config.json"),
    VELMORAN_DB_PATH: path.join(svcDir, "velmoran.db"),
    VELMORAN_PORT: String(port),
    NO_COLOR: "1",
  };
  delete env.VELMORAN_TOKEN;
  fs.mkdirSync(env.HOME, { recursive: true });
  fs.mkdirSync(env.XDG_DATA_HOME, { recursive: true });
  const child = spawn(bin, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  const svc = { child, port, url: `http://127.0.0.1:${port}`, log: "", configFile: env.VELMORAN_CONFIG, dbFile: env.VELMORAN_DB_PATH };
  child.stdout.on("data", (d) => (svc.log += d));
  child.stderr.on("data", (d) => (svc.log += d));
  svc.exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  for (;;) {
    if (child.exitCode !== null) throw new Error(`velmoran-service exited with ${child.exitCode}:\n${svc.log}`);
    try {
      if ((await fetch(`${svc.url}/health`)).ok) break;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  const cfg = JSON.parse(fs.readFileSync(svc.configFile, "utf8"));
  svc.adminToken = cfg.token;
  svc.pluginToken = cfg.plugin_token;
  svc.decisionKey = (await (await fetch(`${svc.url}/health?nonce=${"n".repeat(16)}`)).json()).decision_key;
  svc.stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGINT");
    return svc.exited;
  };
  svc.api = async (method, p, body, token = svc.adminToken) => {
    const res = await fetch(`${svc.url}${p}`, {
      method,
      headers: { Authorization: `Bearer ${token}`, ...(body !== undefined ? { "Content-Type": "application/json" } : {}) },
      body: body !== undefined ? JSON.stringify(body) : undefined,
    });
    const text = await res.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      json = text;
    }
    return { status: res.status, body: json };
  };
  return svc;
}
