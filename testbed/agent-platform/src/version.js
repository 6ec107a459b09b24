import fs from "node:fs";
import { knobs } from "./knobs.js";

export function platformVersion(env = process.env) {
  const forced = knobs(env).version;
  if (forced) return forced;
  const pkg = JSON.parse(fs.readFileSync(new URL("../package.json", import.meta.url), "utf8"));
  return pkg.version;
}
