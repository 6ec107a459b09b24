import fs from "node:fs";
import { parseArgs } from "../cli.js";
import { loadConfig } from "../config.js";
import { stateDir, workspaceDir } from "../paths.js";
import { validateConfig } from "../validate.js";
import { listPlugins } from "../plugins.js";
import { out } from "../io.js";

// Non-interactive health check. With --yes (or --fix) it creates missing folders.
export function doctor(argv, env) {
  const { flags } = parseArgs(argv);
  const fix = flags.yes === true || flags.fix === true;
  const lines = [];
  let failed = false;
  const report = (level, text) => {
    lines.push(`[${level}] ${text}`);
    if (level === "fail") failed = true;
  };

  const loaded = loadConfig(env);
  if (loaded.error) report("fail", loaded.error);
  else if (!loaded.exists) report("warn", `no config at ${loaded.file}; defaults apply`);
  else {
    const problems = validateConfig(loaded.config);
    if (problems.length === 0) report("ok", `config valid: ${loaded.file}`);
    for (const p of problems) report("fail", `config: ${p}`);
  }
  const config = loaded.config ?? {};

  for (const [label, dir] of [
    ["state folder", stateDir(env)],
    ["workspace", workspaceDir(config, env)],
  ]) {
    if (fs.existsSync(dir)) report("ok", `${label}: ${dir}`);
    else if (fix) {
      try {
        fs.mkdirSync(dir, { recursive: true });
        report("ok", `${label}: created ${dir}`);
      } catch (e) {
        report("fail", `${label}: cannot create ${dir}: ${e.message}`);
      }
    } else report("fail", `${label} missing: ${dir}`);
  }

  const token = config?.gateway?.auth?.token;
  if (typeof token === "string" && token !== "") report("ok", "gateway token configured");
  else report("warn", "gateway token not configured; the gateway will refuse clients");

  if (!loaded.error) {
    for (const row of listPlugins(config).rows) {
      if (row.status === "error") report("fail", `plugin ${row.id}: ${row.error}`);
      else if (row.origin === "path") report("ok", `plugin ${row.id}: ${row.status}`);
    }
  }
  out(`${lines.join("\n")}\n${failed ? "Doctor found problems." : "Doctor: all checks passed."}\n`);
  return failed ? 1 : 0;
}
