// Starts the stand-in gateway as a child process for tests.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import net from "node:net";
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";

export const CLI = fileURLToPath(new URL("../dravimor.mjs", import.meta.url));

const made = [];
process.once("exit", () => {
  for (const dir of made) fs.rmSync(dir, { recursive: true, force: true });
});

// Removed when the test process exits.
export function tempDir(prefix = "dravimor-test-") {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  made.push(dir);
  return dir;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export function agentEnv(home, extra = {}) {
  const env = { ...process.env, ...extra };
  env.DRAVIMOR_HOME = home;
  env.DRAVIMOR_STATE_DIR = path.join(home, "state");
  env.DRAVIMOR_CONFIG_PATH = path.join(home, "config.json");
  return env;
}

// Runs the CLI to completion.
export function runCli(args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [CLI, ...args], { env, stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d) => (stdout += d));
    child.stderr.on("data", (d) => (stderr += d));
    child.on("error", reject);
    child.on("close", (code) => resolve({ code, stdout, stderr }));
  });
}

export async function waitHttp(url, child) {
  for (;;) {
    if (child && child.exitCode !== null) throw new Error(`gateway exited with ${child.exitCode}`);
    try {
      const res = await fetch(url);
      if (res.ok) return;
    } catch {
      // not up yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Starts "gateway run" and waits until /health answers. Output is kept in .log.
export async function startGateway({ env, port, cwd }) {
  const child = spawn(process.execPath, [CLI, "gateway", "run", "--bind", "loopback", "--port", String(port)], {
    env,
    cwd,
    stdio: ["ignore", "pipe", "pipe"],
  });
  const gw = { child, port, log: "", url: `ws://127.0.0.1:${port}/ws` };
  child.stdout.on("data", (d) => (gw.log += d));
  child.stderr.on("data", (d) => (gw.log += d));
  gw.exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  await waitHttp(`http://127.0.0.1:${port}/health`, child);
  gw.stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    return gw.exited;
  };
  return gw;
}
