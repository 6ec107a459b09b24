import fs from "node:fs";
import { identityFile } from "../paths.js";
import { readJson, writeJsonAtomic, isObject } from "../jsonfile.js";
import { generateIdentity } from "../deviceauth.js";

// The gateway's own device identity, made on first start like the real platform does.
export function ensureIdentity(env) {
  const file = identityFile(env);
  const r = readJson(file);
  if (isObject(r.value) && typeof r.value.deviceId === "string" && typeof r.value.privateKeyPem === "string") {
    return r.value;
  }
  const id = generateIdentity();
  const doc = {
    version: 1,
    deviceId: id.deviceId,
    publicKeyPem: id.publicKeyPem,
    privateKeyPem: id.privateKeyPem,
    createdAtMs: Date.now(),
  };
  writeJsonAtomic(file, doc, 0o600);
  fs.chmodSync(file, 0o600);
  return doc;
}
