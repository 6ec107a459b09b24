/*
 * Checks the Brave Search API key kept in the vault and whether the running gateway has picked it
 * up. Readiness compares when this app last spawned the gateway with when the vault was last
 * written in this session. The key test sends one live search and maps the transport failure or
 * HTTP status onto a status and message object: missing, invalid, saved, connected or error. The
 * tool-path check chains gateway health, key presence and readiness, then runs the key test and
 * reports ready only on connected.
 */
#include "commands/channels/web_search.h"

#include "base/agent_platform/vault.h"
#include "commands/channels/checks.h"
#include "commands/channels/logging.h"
#include "commands/channels/settings.h"
#include "common/http_client.h"
#include "common/text.h"
#include "common/time.h"

namespace channels {

namespace {

common::Json outcome(std::string_view status, std::string_view message) {
  return common::Json{{"status", status}, {"message", message}};
}

// Read from the vault on every call, so a newly saved key is tested at once.
std::string brave_key() {
  return base::get_vault_value("BRAVE_API_KEY");
}

// The "%.1f" format rounds to tenths: 1234 ms since the instant prints as "1.2s".
std::string seconds_ago(SteadyTime since) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  since);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fs", static_cast<double>(ms.count()) / 1000.0);
  return buf;
}

}  // namespace

// The gateway counts as ready only when it was spawned at or after the vault write: a write at
// t=100 with a spawn at t=90 gives false, meaning a restart is needed.
bool gateway_brave_runtime_ready(const Ports& ports) {
  if (!ports.gateway_healthy()) {
    log()->info("gateway_brave_runtime_ready: gateway not running");
    return false;
  }
  auto spawned = ports.gateway_started_at();
  auto written = ports.vault_written_at();
  // Without a recorded spawn time the comparison cannot be made, so an unknown gateway counts as
  // not ready.
  if (!spawned) {
    log()->info("gateway_brave_runtime_ready: gateway not spawned by us — cannot verify");
    return false;
  }
  if (!written) {
    log()->info(
        "gateway_brave_runtime_ready: gw running, vault not written this session — assuming ready");
    // With no vault write this session, whatever the gateway loaded at its start is taken as
    // current.
    return true;
  }
  bool ready = *spawned >= *written;
  log()->info("gateway_brave_runtime_ready: gw_spawned={}ago vault_written={}ago => {}",
              seconds_ago(*spawned), seconds_ago(*written), ready);
  return ready;
}

common::Json test_brave_search_key(const Ports& ports) {
  const std::string key = brave_key();
  // A key holding only whitespace counts as missing.
  if (common::trim_unicode_space(common::lossy_utf8(key)).empty()) {
    return outcome("missing", "No Brave API key found. Paste your key above and click Save Key.");
  }
  const std::string url = web_search_api_base() + "/res/v1/web/search";
  if (auto usable = base::check_header_secret("BRAVE_API_KEY", key); !usable) {
    // The vault helper's own message goes straight to the user.
    return outcome("invalid", usable.error().message);
  }
  // The key never reaches a log line, not even in part: only its length.
  if (!valid_api_key(key)) {
    log()->info("test_brave_search_key: stored key ({} bytes) holds characters a key cannot have",
                key.size());
    return outcome("invalid",
                   "The saved key holds spaces or characters an API key cannot have. Paste the "
                   "key again and click Save Key.");
  }
  log()->info(
      "test_brave_search_key: GET {} | q=open+source&count=1 | X-Subscription-Token=({} "
      "chars) | Accept=application/json | no Accept-Encoding",
      url, key.size());
  common::HttpRequest request;
  // A fixed one-result query for "open source", the space written as "+", keeps the test cheap.
  request.url = url + "?q=open+source&count=1";
  request.headers = {{"Accept", "application/json"},
                     {"User-Agent", "Dravimor-Velmoran/0.1.77"},
                     {"X-Subscription-Token", key}};
  // The 15 s timeout matches the figure in the timeout message below.
  request.timeout = std::chrono::seconds(15);
  auto response = common::HttpClient::shared().send(request);
  // Only transport failures land here; a timeout and a refused connection get their own advice,
  // and anything else passes the client's error text through.
  if (!response.answered()) {
    log()->info("test_brave_search_key: request failed — {}", response.error);
    if (response.failure == common::HttpFailure::Timeout) {
      return outcome("error",
                     "Connection to Brave Search timed out (15s). Check your internet connection.");
    }
    if (response.failure == common::HttpFailure::Connect) {
      return outcome(
          "error",
          "Could not connect to Brave Search. Check your internet connection or firewall.");
    }
    return outcome("error", "Could not reach Brave Search: " + response.error);
  }
  const long code = response.status;
  const std::string body = common::lossy_utf8(response.body);
  log()->info("test_brave_search_key: Brave responded HTTP {} | content-length={}", code,
              response.body.size());
  // Any 2xx proves the key works; a body without "web" or "results" is only logged and does not
  // change the outcome.
  if (code >= 200 && code < 300) {
    log()->info("test_brave_search_key: 2xx body preview: {}", first_bytes(body, 200));
    if (!body.empty() && body.find("\"web\"") == std::string::npos &&
        body.find("\"results\"") == std::string::npos) {
      log()->info(
          "test_brave_search_key: 2xx but response lacks search results — possible plan "
          "limitation");
    }
    // A valid key the gateway has not loaded yet reports saved, not connected.
    if (!gateway_brave_runtime_ready(ports)) {
      return outcome("saved",
                     "Key is valid, but the gateway needs a restart to pick it up. Click Restart "
                     "Gateway below.");
    }
    // The local time of day appears both in the message and in tested_at.
    const std::string at = common::local_time_of_day(common::now_utc());
    auto result = outcome("connected", "Test search worked at " + at + ". Web Search is ready.");
    result["tested_at"] = at;
    result["test_query"] = "open source";
    return result;
  }
  // 401 and 403 both mean Brave refused the key itself.
  if (code == 401 || code == 403) {
    log()->info("test_brave_search_key: auth rejected (HTTP {}) — body: {}", code,
                first_bytes(body, 500));
    return outcome("invalid",
                   "Brave rejected this key (unauthorized). Double-check you copied the full key.");
  }
  if (code == 422) {
    log()->info("test_brave_search_key: 422 body: {}", first_bytes(body, 1000));
    // Case-sensitive substring checks: any 422 body containing "plan" or "subscription" anywhere,
    // even inside a longer word, gets the plan message.
    bool plan =
        body.find("subscription") != std::string::npos || body.find("plan") != std::string::npos;
    auto result = outcome(
        "invalid",
        plan ? "Your Brave API key may not include Web Search access. Check your Brave API "
               "subscription plan includes Web Search."
             : "Brave returned 422 (request format issue). This may indicate your API plan "
               "doesn't include Web Search, or an internal Velmoran bug. Check Diagnostics logs "
               "for details.");
    // The detail is capped at 300 bytes, less than the 1000 logged above.
    result["detail"] = first_bytes(body, 300);
    return result;
  }
  // A rate limit is reported as error rather than invalid, since the key itself was accepted.
  if (code == 429)
    return outcome("error", "Brave rate limit reached. Wait a minute and try again.");
  // Any 5xx is treated as a temporary outage with the code included.
  if (code >= 500 && code <= 599) {
    return outcome("error", "Brave Search is temporarily unavailable (HTTP " +
                                std::to_string(code) + "). Try again later.");
  }
  // Every other status, 404 or a 3xx for instance, ends here with the code and the first 300 bytes
  // of the body.
  log()->info("test_brave_search_key: unexpected HTTP {} — body: {}", code, first_bytes(body, 500));
  auto result = outcome("error", "Unexpected response from Brave (HTTP " + std::to_string(code) +
                                     "). Check your key and try again.");
  result["detail"] = first_bytes(body, 300);
  return result;
}

// The cheap local checks come first so an unhealthy gateway or an empty key never triggers a
// network request; the key test runs the readiness check again internally.
common::Json verify_brave_tool_path(const Ports& ports) {
  if (!ports.gateway_healthy()) {
    return {{"ready", false},
            {"reason", "Gateway is not running. Start or restart the gateway first."}};
  }
  if (common::trim_unicode_space(common::lossy_utf8(brave_key())).empty()) {
    return {{"ready", false}, {"reason", "No Brave API key in vault."}};
  }
  if (!gateway_brave_runtime_ready(ports)) {
    return {{"ready", false},
            {"reason", "Gateway has not picked up the latest vault secrets. Restart the gateway."}};
  }
  auto test = test_brave_search_key(ports);
  // A missing or non-string status is read as "error", and only "connected" makes the path ready.
  std::string s = test.contains("status") && test["status"].is_string()
                      ? test["status"].get<std::string>()
                      : "error";
  bool ok = s == "connected";
  return {{"ready", ok},
          {"brave_status", s},
          {"reason", ok ? "Tool path verified: gateway running + key valid + runtime loaded."
                        : "Brave API test did not return connected status."}};
}

}  // namespace channels
