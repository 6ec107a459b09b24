import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { tempDir } from "../testing/harness.js";

const PKG = fileURLToPath(new URL("..", import.meta.url));

// Setup installs the platform with "npm install --prefix <home>/cli <package>"; the packed
// stand-in must install the same way and give the shim and the entry module.
test("npm pack gives a tarball that npm install --prefix installs", { timeout: 180_000 }, () => {
  const out = tempDir("dravimor-pack-");
  const name = execFileSync("npm", ["pack", "--silent", "--pack-destination", out], { cwd: PKG, encoding: "utf8" }).trim().split("\n").pop();
  const tarball = path.join(out, name);
  assert.ok(fs.existsSync(tarball));
  const cli = path.join(out, "home", "cli");
  fs.mkdirSync(cli, { recursive: true });
  execFileSync("npm", ["install", "--prefix", cli, "--no-audit", "--no-fund", "--loglevel=error", tarball], { stdio: "pipe" });
  const shim = path.join(cli, "node_modules", ".bin", "dravimor");
  assert.ok(fs.existsSync(path.join(cli, "node_modules", "dravimor", "dravimor.mjs")));
  assert.ok(fs.existsSync(shim));
  assert.ok(!fs.existsSync(path.join(cli, "node_modules", "dravimor", "test")), "tests are not shipped");
  const version = execFileSync(shim, ["--version"], { encoding: "utf8" }).trim();
  assert.equal(version, JSON.parse(fs.readFileSync(path.join(PKG, "package.json"), "utf8")).version);
});
