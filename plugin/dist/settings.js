// Where the policy service is and how to talk to it. The gateway's environment comes
// from the supervisor at every start, so it wins over the plugin config.
const DEFAULT_ENDPOINT = "http://127.0.0.1:7523";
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

export function resolveSettings(config = {}, env = process.env) {
  const enabled = envBool(env.DRAVIMOR_VELMORAN_ENABLED) !== false;
  const endpointText =
    nonEmpty(env.DRAVIMOR_VELMORAN_ENDPOINT) ??
    nonEmpty(env.DRAVIMOR_VELMORAN_URL) ??
    nonEmpty(config.endpoint) ??
    DEFAULT_ENDPOINT;
  const token = nonEmpty(env.DRAVIMOR_VELMORAN_TOKEN) ?? nonEmpty(config.token) ?? "";
  // Fail open only when someone asked for it and nobody asked for the opposite.
  const envClosed = envBool(env.DRAVIMOR_VELMORAN_FAIL_CLOSED);
  const cfgClosed = typeof config.failClosed === "boolean" ? config.failClosed : undefined;
  const failClosed = envClosed === true || cfgClosed === true || (envClosed !== false && cfgClosed !== false);
  const ep = checkEndpoint(endpointText);
  // The service's public key, written with the endpoint: decisions signed otherwise are void.
  const decisionKey = nonEmpty(config.decisionKey) ?? "";
  return { enabled, endpoint: ep.base, endpointError: ep.error, token, failClosed, decisionKey };
}
