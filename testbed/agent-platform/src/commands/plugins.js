import { parseArgs } from "../cli.js";
import { loadConfig, saveConfig } from "../config.js";
import { isObject } from "../jsonfile.js";
import { listPlugins, discoverPlugins, BUNDLED_PLUGINS } from "../plugins.js";
import { out, err } from "../io.js";
import { knobs } from "../knobs.js";

export function pluginsList(argv, env) {
  const { flags } = parseArgs(argv);
  const loaded = loadConfig(env);
  if (loaded.error) {
    err(`${loaded.error}\n`);
    return 1;
  }
  const { rows, problems } = listPlugins(loaded.config);
  if (flags.json) {
    const listing = `${JSON.stringify({ plugins: rows, diagnostics: problems }, null, 2)}\n`;
    if (knobs(env).pluginsListStderr) {
      err(listing);
      return 1;
    }
    out(listing);
    return 0;
  }
  const width = Math.max(4, ...rows.map((r) => r.id.length));
  out(`${"ID".padEnd(width)}  STATUS    VERSION     SOURCE\n`);
  for (const r of rows) {
    out(`${r.id.padEnd(width)}  ${r.status.padEnd(8)}  ${r.version.padEnd(10)}  ${r.source}\n`);
    if (r.error) out(`${"".padEnd(width)}  error: ${r.error}\n`);
  }
  for (const p of problems) err(`warning: ${p}\n`);
  return 0;
}

export function pluginsEnable(argv, env) {
  const { words } = parseArgs(argv);
  if (words.length !== 1) {
    err("Usage: dravimor plugins enable <id>\n");
    return 1;
  }
  const id = words[0];
  const loaded = loadConfig(env);
  if (loaded.error) {
    err(`${loaded.error}\n`);
    return 1;
  }
  const config = loaded.config;
  const known =
    BUNDLED_PLUGINS.includes(id) || discoverPlugins(config).plugins.some((p) => p.id === id);
  if (!known) {
    err(`Plugin not found: ${id}\n`);
    return 1;
  }
  if (!isObject(config.plugins)) config.plugins = {};
  if (!isObject(config.plugins.entries)) config.plugins.entries = {};
  const entry = config.plugins.entries[id];
  const allow = config.plugins.allow;
  const inAllow = !Array.isArray(allow) || allow.includes(id);
  if (isObject(entry) && entry.enabled === true && inAllow) {
    err(`Plugin ${id} is already enabled\n`);
    return 0;
  }
  config.plugins.entries[id] = { ...(isObject(entry) ? entry : {}), enabled: true };
  if (Array.isArray(allow) && !allow.includes(id)) allow.push(id);
  saveConfig(config, env);
  out(`Enabled plugin ${id}. Restart the gateway to apply.\n`);
  return 0;
}
