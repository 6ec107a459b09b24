import { isObject } from "./jsonfile.js";
import { discoverPlugins, checkPluginConfig } from "./plugins.js";

function strings(v) {
  return Array.isArray(v) && v.every((s) => typeof s === "string");
}

// The checks "config validate" and "doctor" share. Returns a list of problem texts.
export function validateConfig(config) {
  const problems = [];
  const gw = config.gateway;
  if (gw !== undefined) {
    if (!isObject(gw)) problems.push("gateway: must be an object");
    else {
      if (gw.port !== undefined && !(Number.isInteger(gw.port) && gw.port > 0 && gw.port < 65536))
        problems.push("gateway.port: must be an integer from 1 to 65535");
      if (gw.mode !== undefined && gw.mode !== "local" && gw.mode !== "remote")
        problems.push('gateway.mode: must be "local" or "remote"');
      if (gw.auth !== undefined) {
        if (!isObject(gw.auth)) problems.push("gateway.auth: must be an object");
        else {
          if (gw.auth.mode !== undefined && !["token", "password", "none"].includes(gw.auth.mode))
            problems.push('gateway.auth.mode: must be "token", "password" or "none"');
          if (gw.auth.token !== undefined && typeof gw.auth.token !== "string")
            problems.push("gateway.auth.token: must be a string");
        }
      }
      if (gw.controlUi !== undefined && !isObject(gw.controlUi))
        problems.push("gateway.controlUi: must be an object");
      else if (isObject(gw.controlUi)) {
        if (gw.controlUi.allowedOrigins !== undefined && !strings(gw.controlUi.allowedOrigins))
          problems.push("gateway.controlUi.allowedOrigins: must be an array of strings");
        if ("token" in gw.controlUi) problems.push("gateway.controlUi.token: unknown key");
      }
    }
  }
  const pl = config.plugins;
  if (pl !== undefined) {
    if (!isObject(pl)) problems.push("plugins: must be an object");
    else {
      if (pl.allow !== undefined && !strings(pl.allow)) problems.push("plugins.allow: must be an array of strings");
      if (pl.load !== undefined) {
        if (!isObject(pl.load) || (pl.load.paths !== undefined && !strings(pl.load.paths)))
          problems.push("plugins.load.paths: must be an array of strings");
      }
      if (pl.entries !== undefined) {
        if (!isObject(pl.entries)) problems.push("plugins.entries: must be an object");
        else {
          for (const [id, entry] of Object.entries(pl.entries)) {
            if (!isObject(entry)) {
              problems.push(`plugins.entries.${id}: must be an object`);
              continue;
            }
            if (entry.enabled !== undefined && typeof entry.enabled !== "boolean")
              problems.push(`plugins.entries.${id}.enabled: must be a boolean`);
            if (entry.config !== undefined && !isObject(entry.config))
              problems.push(`plugins.entries.${id}.config: must be an object`);
          }
        }
      }
      const { plugins, problems: found } = discoverPlugins(config);
      problems.push(...found);
      for (const p of plugins) {
        const entry = isObject(pl.entries) ? pl.entries[p.id] : undefined;
        if (!isObject(entry) || entry.enabled !== true) continue;
        const check = checkPluginConfig(p.manifest.configSchema, entry.config);
        for (const e of check.errors) problems.push(`plugins.entries.${p.id}.config: ${e}`);
        for (const k of check.unknownKeys) problems.push(`plugins.entries.${p.id}.config.${k}: unknown key`);
      }
    }
  }
  const tools = config.tools;
  if (tools !== undefined) {
    if (!isObject(tools)) problems.push("tools: must be an object");
    else {
      if (tools.profile !== undefined && typeof tools.profile !== "string")
        problems.push("tools.profile: must be a string");
      if (tools.alsoAllow !== undefined && !strings(tools.alsoAllow))
        problems.push("tools.alsoAllow: must be an array of strings");
    }
  }
  return problems;
}
