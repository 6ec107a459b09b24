import fs from "node:fs";
import { parseArgs } from "../cli.js";
import { loadConfig } from "../config.js";
import { pidFile } from "../paths.js";
import { out, err } from "../io.js";

export async function gatewayRun(argv, env) {
  const { flags } = parseArgs(argv, ["bind", "port"]);
  const bind = flags.bind ?? "loopback";
  if (bind !== "loopback") {
    err(`Unsupported --bind ${bind}: this build binds loopback only\n`);
    return 1;
  }
  let port = 18789;
  const configured = loadConfig(env).config?.gateway?.port;
  if (Number.isInteger(configured)) port = configured;
  if (flags.port !== undefined) {
    port = Number(flags.port);
    if (!Number.isInteger(port) || port < 0 || port > 65535) {
      err(`Invalid --port ${flags.port}\n`);
      return 1;
    }
  }
  const { runGateway } = await import("../gateway/server.js");
  const code = await runGateway({ host: "127.0.0.1", port, env });
  // Plugin timers or open handles must not keep a stopped gateway alive.
  process.exit(code);
}

function looksLikeGateway(pid) {
  if (!Number.isInteger(pid) || pid <= 0) return false;
  if (process.platform !== "linux") return true;
  try {
    const args = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
    return args.includes("gateway") && args.includes("run");
  } catch {
    return false;
  }
}

export function gatewayRestart(argv, env) {
  let rec;
  try {
    rec = JSON.parse(fs.readFileSync(pidFile(env), "utf8"));
  } catch {
    err("Gateway is not running.\n");
    return 1;
  }
  // A stale pid file may name an unrelated process; SIGUSR1 would kill it.
  if (!looksLikeGateway(rec.pid)) {
    err("Gateway is not running.\n");
    return 1;
  }
  try {
    process.kill(rec.pid, "SIGUSR1");
  } catch {
    err("Gateway is not running.\n");
    return 1;
  }
  out(`Gateway restarting (pid ${rec.pid}).\n`);
  return 0;
}
