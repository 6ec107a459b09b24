import crypto from "node:crypto";
import { parseArgs } from "../cli.js";
import { authProfilesFile } from "../paths.js";
import { readJson, writeJsonAtomic, isObject } from "../jsonfile.js";
import { knobs } from "../knobs.js";
import { out, err, flood } from "../io.js";

const PROVIDER = /^[A-Za-z0-9._-]{1,64}$/;

// Stands in for the browser sign-in: stores an OAuth profile as the real login would.
export function modelsAuthLogin(argv, env) {
  const { flags } = parseArgs(argv, ["provider"]);
  const provider = flags.provider;
  if (typeof provider !== "string" || !PROVIDER.test(provider)) {
    err("Usage: dravimor models auth login --provider <id>\n");
    return 1;
  }
  const k = knobs(env);
  // Like a real OAuth login: where to sign in, then the wait for the browser's answer.
  const state = crypto.randomBytes(16).toString("hex");
  const url = k.loginUrl ?? `https://auth.${provider}.example/oauth/authorize?client_id=dravimor-cli&state=${state}`;
  out(`Open this URL in your browser to sign in:\n  ${url}\n`);
  if (k.flood) return flood();
  if (k.loginFail) {
    err(`Login to ${provider} failed: cancelled by user\n`);
    return 1;
  }
  if (k.loginHang === "before") return hang();
  const file = authProfilesFile(env);
  const current = readJson(file).value;
  const doc = isObject(current) ? current : { version: 1 };
  if (!isObject(doc.profiles)) doc.profiles = {};
  const key = `${provider}:default`;
  doc.profiles[key] = {
    type: "oauth",
    provider,
    access: crypto.randomBytes(24).toString("base64url"),
    refresh: crypto.randomBytes(24).toString("base64url"),
    expires: Date.now() + 3600_000,
  };
  writeJsonAtomic(file, doc, 0o600);
  if (k.loginHang === "after") return hang();
  out(`Logged in to ${provider}. Credentials saved to auth profile ${key}.\n`);
  return 0;
}

// Waits for ever, as a login whose browser step never comes back; only a signal ends it.
function hang() {
  out("Waiting for the browser sign-in...\n");
  setInterval(() => {}, 60_000);
  return new Promise(() => {});
}
