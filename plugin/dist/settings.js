// Where the policy service is and how to talk to it: only what the supervisor puts in the
// gateway's environment at every start. The plugin config lives in the agent's own config
// file, which the agent can write; nothing in it may aim, key or loosen the guard.
const LOOPBACK = new Set(["127.0.0.1", "localhost", "[::1]", "::1"]);

function envBool(value) {
  if (value === undefined || value === "") return undefined;
  const v = value.trim().toLowerCase();
  if (["1", "true", "yes", "on"].includes(v)) return true;
  if (["0", "false", "no", "off"].includes(v)) return false;
  return undefined;
}

function nonEmpty(v) {
  return typeof v === "string" && v.trim() !== "" ? v.trim() : undefined;
}

// The token travels in a header; over plain http it may only go to this machine.
export function checkEndpoint(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    return { error: `endpoint is not a URL: ${text}` };
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return { error: `endpoint must be http(s): ${text}` };
  if (url.protocol === "http:" && !LOOPBACK.has(url.hostname)) {
    return { error: `plain-http endpoint must be on loopback: ${url.host}` };
  }
  if (url.username || url.password) return { error: "endpoint must not carry credentials" };
  return { base: `${url.protocol}//${url.host}${url.pathname.replace(/\/+$/, "")}` };
}

export function resolveSettings(env = process.env) {
  const enabled = envBool(env.DRAVIMOR_VELMORAN_ENABLED) !== false;
  const endpointText = nonEmpty(env.DRAVIMOR_VELMORAN_ENDPOINT) ?? nonEmpty(env.DRAVIMOR_VELMORAN_URL);
  const token = nonEmpty(env.DRAVIMOR_VELMORAN_TOKEN) ?? "";
  // Fail open only when the supervisor asked for it.
  const failClosed = envBool(env.DRAVIMOR_VELMORAN_FAIL_CLOSED) !== false;
  const ep = endpointText ? checkEndpoint(endpointText) : { error: "no policy service endpoint in the environment" };
  // The service's public key: decisions signed otherwise are void.
  const decisionKey = nonEmpty(env.DRAVIMOR_VELMORAN_DECISION_KEY) ?? "";
  return { enabled, endpoint: ep.base, endpointError: ep.error, token, failClosed, decisionKey };
}
