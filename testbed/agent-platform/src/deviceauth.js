// Ed25519 device identities: ids, the signed connect payload and its check.
import crypto from "node:crypto";

const SPKI_PREFIX = Buffer.from("302a300506032b6570032100", "hex");

export function base64url(buf) {
  return Buffer.from(buf).toString("base64").replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

export function fromBase64url(text) {
  if (typeof text !== "string" || !/^[A-Za-z0-9_-]*$/.test(text)) return undefined;
  return Buffer.from(text.replace(/-/g, "+").replace(/_/g, "/"), "base64");
}

export function deviceIdFromRaw(raw) {
  return crypto.createHash("sha256").update(raw).digest("hex");
}

export function rawPublicKey(publicKey) {
  const der = publicKey.export({ type: "spki", format: "der" });
  return der.subarray(der.length - 32);
}

export function publicKeyFromRaw(raw) {
  return crypto.createPublicKey({ key: Buffer.concat([SPKI_PREFIX, raw]), format: "der", type: "spki" });
}

function norm(v) {
  return String(v ?? "")
    .trim()
    .toLowerCase()
    .replace(/\|/g, "");
}

export function signedPayload({ deviceId, clientId, clientMode, role, scopes, signedAt, token, nonce, platform, deviceFamily }) {
  return [
    "v3",
    deviceId,
    clientId,
    clientMode,
    role,
    (scopes ?? []).join(","),
    String(signedAt),
    token ?? "",
    nonce,
    norm(platform),
    norm(deviceFamily),
  ].join("|");
}

export function generateIdentity() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync("ed25519");
  const raw = rawPublicKey(publicKey);
  return {
    deviceId: deviceIdFromRaw(raw),
    publicKeyRaw: base64url(raw),
    publicKeyPem: publicKey.export({ type: "spki", format: "pem" }),
    privateKeyPem: privateKey.export({ type: "pkcs8", format: "pem" }),
  };
}

// Builds the "device" member of a connect request (used by test clients).
export function buildDeviceAuth(identity, fields) {
  const signedAt = fields.signedAt ?? Date.now();
  const payload = signedPayload({ ...fields, deviceId: identity.deviceId, signedAt });
  const key = crypto.createPrivateKey(identity.privateKeyPem);
  return {
    id: identity.deviceId,
    publicKey: identity.publicKeyRaw,
    signature: base64url(crypto.sign(null, Buffer.from(payload, "utf8"), key)),
    signedAt,
    nonce: fields.nonce,
  };
}

const MAX_SKEW_MS = 10 * 60 * 1000;

// Checks a device proof against the connect request it came with. Returns an error
// text or undefined.
export function verifyDeviceAuth(device, { clientId, clientMode, role, scopes, token, nonce, platform, deviceFamily, now = Date.now() }) {
  if (device === null || typeof device !== "object") return "device proof missing";
  const raw = fromBase64url(device.publicKey);
  if (!raw || raw.length !== 32) return "device public key invalid";
  if (typeof device.id !== "string" || device.id !== deviceIdFromRaw(raw)) return "device id does not match its public key";
  if (typeof device.nonce !== "string" || device.nonce !== nonce) return "device nonce does not match the challenge";
  if (!Number.isSafeInteger(device.signedAt) || Math.abs(now - device.signedAt) > MAX_SKEW_MS) return "device signature expired";
  const sig = fromBase64url(device.signature);
  if (!sig || sig.length !== 64) return "device signature invalid";
  const payload = signedPayload({ deviceId: device.id, clientId, clientMode, role, scopes, signedAt: device.signedAt, token, nonce, platform, deviceFamily });
  let ok = false;
  try {
    ok = crypto.verify(null, Buffer.from(payload, "utf8"), publicKeyFromRaw(raw), sig);
  } catch {
    ok = false;
  }
  return ok ? undefined : "device signature invalid";
}
