// Only our policy service may decide: every decision answer carries its Ed25519 signature
// over the request it answers (method, target, SHA-256 of the body sent) and the answer.
import crypto from "node:crypto";

export const SIGNATURE_HEADER = "x-velmoran-signature";

export function signingText(method, target, requestBody, answerBody) {
  const digest = crypto.createHash("sha256").update(requestBody ?? "", "utf8").digest("hex");
  return `velmoran-decision-v1\n${method} ${target}\n${digest}\n${answerBody}`;
}

// The raw 32-byte public key in base64, as the service names it; null when unusable.
export function decisionKeyFrom(base64) {
  if (typeof base64 !== "string" || base64 === "") return null;
  try {
    const raw = Buffer.from(base64, "base64");
    if (raw.length !== 32) return null;
    return crypto.createPublicKey({ key: { kty: "OKP", crv: "Ed25519", x: raw.toString("base64url") }, format: "jwk" });
  } catch {
    return null;
  }
}

export function verifyDecision(key, signature, text) {
  if (!key || typeof signature !== "string" || signature === "") return false;
  try {
    const sig = Buffer.from(signature, "base64");
    if (sig.length !== 64) return false;
    return crypto.verify(null, Buffer.from(text, "utf8"), key, sig);
  } catch {
    return false;
  }
}
