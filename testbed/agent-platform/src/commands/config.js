import { parseArgs } from "../cli.js";
import { loadConfig } from "../config.js";
import { getPath } from "../jsonfile.js";
import { validateConfig } from "../validate.js";
import { out, err } from "../io.js";
import { knobs } from "../knobs.js";

export function configGet(argv, env) {
  const { words } = parseArgs(argv);
  if (words.length !== 1) {
    err("Usage: dravimor config get <path>\n");
    return 1;
  }
  const loaded = loadConfig(env);
  if (loaded.error) {
    err(`${loaded.error}\n`);
    return 1;
  }
  const value = getPath(loaded.config, words[0]);
  if (value === undefined) {
    err(`Config path not found: ${words[0]}\n`);
    return 1;
  }
  if (Array.isArray(value) && knobs(env).configGetText) {
    out(`${value.join(",")}\n`);
    return 0;
  }
  out(typeof value === "string" ? `${value}\n` : `${JSON.stringify(value, null, 2)}\n`);
  return 0;
}

export function configValidate(argv, env) {
  const { flags } = parseArgs(argv);
  const loaded = loadConfig(env);
  const problems = loaded.error ? [loaded.error] : validateConfig(loaded.config);
  if (flags.json) {
    out(`${JSON.stringify({ valid: problems.length === 0, path: loaded.file, problems }, null, 2)}\n`);
  } else if (problems.length === 0) {
    out(`Config valid: ${loaded.file}\n`);
  } else {
    err(`Config invalid: ${loaded.file}\n${problems.map((p) => `  - ${p}`).join("\n")}\n`);
  }
  return problems.length === 0 ? 0 : 1;
}
