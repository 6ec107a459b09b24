// The single point of contact with the policy service: where its configuration file lives,
// the connection (URL and token) read from it on every use, the shared HTTP client, and the
// check that whatever answers on the port really is our service before a token is sent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/supervision/supervision_clock.h"
#include "common/http_client.h"
#include "common/json.h"

namespace base {

struct VelmoranConnection {
  std::string url;    // "http://127.0.0.1:<port>", no trailing slash
  std::string token;  // admin token; empty when none is known
};

inline constexpr const char* kServiceName = "dravimor-velmoran";
inline constexpr const char* kAppVersion = "0.1.349";
inline constexpr int kExpectedApiVersion = 1;
inline constexpr Millis kProbeTimeout{5000};

std::filesystem::path velmoran_config_path();

// Never fails: a missing, unreadable or invalid file, or an empty token, gives
// "http://127.0.0.1:7523" with an empty token.
VelmoranConnection load_velmoran_config();

// Up to `attempts` + 1 reads, 500 ms apart, while the token is empty; blocks its thread.
VelmoranConnection load_velmoran_config_with_retry(unsigned attempts);

// The process-wide client every request to the service and the gateway goes through.
common::HttpClient& http_client();

// The page's view of the connection: the URL and a masked token.
common::Json page_connection(const VelmoranConnection& connection);
std::string mask_token(std::string_view token);

// What GET /health?nonce= says about who answers at `url`: our service by its answer, and
// whether it proved that it holds the admin token of our configuration for our nonce (an HMAC;
// see common/health_proof.h). Only a proven one ever gets the token; an older build of our
// service, or an impostor, answers with our name but proves nothing.
// The one /health request: also what the answer says of the version, whoever answered.
enum class ServiceIdentity { Ours, Foreign, Unreachable };
struct HealthProbe {
  ServiceIdentity identity = ServiceIdentity::Unreachable;
  bool proven = false;
  common::HttpResponse response;
  std::optional<std::string> version;        // the body's "version" when a string
  std::optional<std::uint64_t> api_version;  // the body's "api_version" when unsigned
  std::string parse_error;                   // the decoder's text when the body is no JSON
};
HealthProbe probe_health(const std::string& url, Millis timeout = kProbeTimeout);

// True when `body` is our service's /health answer (our name, API version 1).
bool health_body_is_ours(std::string_view body);

// Whether the token may be sent to `url`: our service proves itself there now.
bool token_may_go_to(const std::string& url);
// The decision key our service named in its last proven /health; empty before one.
std::string proven_decision_key();

// The one request to the service that carries the token. `path` is "/health" or lies under
// "/api/" (anything else is sent to "/api/invalid-path", so no caller can aim the token at
// another route); the request goes out, with the bearer header and `json_body` as JSON, only
// when our service proves itself at the connection's URL now. Otherwise nothing is sent and
// the answer is a transport error that says why. A zero `timeout` is the client's default.
// A document goes as `common::to_compact(doc)`.
common::HttpResponse send_to_service(const VelmoranConnection& connection, std::string method,
                                     const std::string& path,
                                     std::optional<std::string> json_body = std::nullopt,
                                     Millis timeout = {});

// Milliseconds since the plugin's last heartbeat as the service reports it; -1 when it has
// none, -2 when no age could be obtained.
std::int64_t hook_heartbeat_age();

// Decodes the heartbeat answer's body: its `age_ms` when it fits a signed 64-bit integer,
// else -2.
std::int64_t parse_heartbeat_age(std::string_view body);

}  // namespace base
