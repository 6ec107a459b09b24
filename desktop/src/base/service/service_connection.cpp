/*
 * Resolves the loopback URL and admin token of the policy service from its config file, caches
 * them by file identity, and guards every token-bearing request with a fresh /health probe.
 * probe_health sends a random nonce. It counts the answer as ours only when the answer carries our
 * service name, our API version, and an HMAC proof computed from our token, that nonce and the
 * decision key the answer names. send_to_service runs that probe before each request and withholds
 * the token when no proof comes. A proven probe also stores its decision key for
 * proven_decision_key, and the config cache and that key sit behind separate mutexes.
 */
#include "base/service/service_connection.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "base/file_identity.h"
#include "base/logging.h"
#include "common/constant_time.h"
#include "common/fs.h"
#include "common/health_proof.h"
#include "common/log.h"
#include "common/random.h"
#include "common/text.h"
#include "common/velmoran_config.h"
#include "platform/app_folders.h"

namespace base {

namespace {

// Used whenever the config gives no usable token, so callers still get a URL; with an empty token
// no probe can prove itself, so send_to_service sends nothing.
VelmoranConnection default_connection() {
  return {"http://127.0.0.1:" + std::to_string(common::kDefaultVelmoranPort), ""};
}

// The key our service named in its last proven /health.
struct IdentityProof {
  std::mutex mutex;
  std::string decision_key;
};
// Function-local static, built once on first use from any thread; its mutex orders probe_health's
// writes against proven_decision_key's reads.
IdentityProof& identity_proof() {
  static IdentityProof proof;
  return proof;
}

// Whether the /health answer proves the admin token for our nonce: something that merely
// answers with our name on our port (after the service died) never gets the token. Without a
// token nothing can be proven, and nobody counts as our service.
bool proves_token(const common::Json& health, const std::string& nonce, const std::string& token) {
  if (token.empty()) return false;
  auto proof = health.find("proof");
  auto key = health.find("decision_key");
  if (proof == health.end() || !proof->is_string() || key == health.end() || !key->is_string()) {
    return false;
  }
  // Recomputes the expected HMAC from our token, our nonce and the key the answer itself names,
  // then compares in constant time; a missing or non-string proof or key fails before that.
  return common::constant_time_equals(
      proof->get_ref<const std::string&>(),
      common::health_proof(token, nonce, key->get_ref<const std::string&>()));
}

}  // namespace

std::filesystem::path velmoran_config_path() {
  return platform::app_data_dir() / "config.json";
}

namespace {

// Only a bad decode or an empty token sets note; a missing, unreadable or non-UTF-8 file leaves it
// empty, so nothing is logged for that case.
VelmoranConnection read_velmoran_config(const std::filesystem::path& path, std::string& note) {
  auto text = common::read_file(path);
  if (!text || !common::is_valid_utf8(*text)) return default_connection();
  auto config = common::decode_velmoran_config(*text);
  if (!config) {
    note =
        "load_velmoran_config: config.json parse failed — may be from an older version "
        "(source=" +
        path.string() + ")";
    return default_connection();
  }
  if (config->token.empty()) {
    note =
        "load_velmoran_config: config.json exists but token is empty — service may still be "
        "starting (source=" +
        path.string() + ")";
    return default_connection();
  }
  note = "load_velmoran_config: source=" + path.string() +
         ", port=" + std::to_string(config->port) +
         ", token_len=" + std::to_string(config->token.size());
  return {"http://127.0.0.1:" + std::to_string(config->port), config->token};
}

struct ConfigCache {
  std::mutex mutex;
  std::filesystem::path path;
  std::optional<FileIdentity> identity;
  VelmoranConnection connection;
  std::string note;
};
ConfigCache& config_cache() {
  static ConfigCache cache;
  return cache;
}

}  // namespace

// Called before every request to the service, so the file is read again only when it changed
// and the log says only what changed.
VelmoranConnection load_velmoran_config() {
  auto path = velmoran_config_path();
  auto identity = settled_identity(path);
  auto& cache = config_cache();
  std::lock_guard lock(cache.mutex);
  // A hit needs a settled identity, so when settled_identity gives none the file is read again on
  // every call.
  if (identity && cache.identity == identity && cache.path == path) return cache.connection;
  std::string note;
  auto connection = read_velmoran_config(path, note);
  // A file replaced during the read is read again next time.
  cache.identity = identity == settled_identity(path) ? identity : std::nullopt;
  cache.path = path;
  cache.connection = connection;
  // Logs only a note that differs from the last one; an empty note also clears the memory, so the
  // same message logs again after a quiet read.
  if (!note.empty() && note != cache.note) log()->info("{}", note);
  cache.note = std::move(note);
  return connection;
}

VelmoranConnection load_velmoran_config_with_retry(unsigned attempts) {
  // With attempts = 2 this reads up to three times with 500 ms pauses between, then reads once
  // more after the loop and returns that result as it is.
  for (unsigned a = 0; a <= attempts; ++a) {
    auto connection = load_velmoran_config();
    if (!connection.token.empty()) return connection;
    if (a < attempts) {
      log()->info("load_velmoran_config_with_retry: token empty, retrying ({}/{})", a + 1,
                  attempts);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  return load_velmoran_config();
}

common::HttpClient& http_client() {
  return common::HttpClient::shared();
}

std::string mask_token(std::string_view token) {
  if (token.empty()) return {};
  // Enough for a person to tell two tokens apart, never enough to use one.
  constexpr std::size_t kShown = 4;
  std::string masked = "••••••••";
  // A 20-character token shows the eight bullets plus its last 4 characters; a token of 12 or
  // fewer shows the bullets alone, so at most a third of a long token is visible.
  if (token.size() > 3 * kShown) masked += std::string(token.substr(token.size() - kShown));
  return masked;
}

common::Json page_connection(const VelmoranConnection& connection) {
  return common::Json{{"url", connection.url}, {"token", mask_token(connection.token)}};
}

bool health_body_is_ours(std::string_view body) {
  auto json = common::parse_lenient(body);
  if (!json || !json->is_object()) return false;
  auto service = json->find("service");
  auto api = json->find("api_version");
  // Both fields must be present with exactly these types, so an api_version sent as a string or a
  // different number makes the answer not ours.
  return service != json->end() && service->is_string() && *service == kServiceName &&
         api != json->end() && api->is_number_integer() && *api == kExpectedApiVersion;
}

HealthProbe probe_health(const std::string& url, Millis timeout) {
  HealthProbe probe;
  // A fresh nonce per probe ties the proof to this request, so an earlier answer cannot prove a
  // later probe.
  const std::string nonce = common::random_alnum(32);
  probe.response =
      http_client().send({"GET", url + "/health?nonce=" + nonce, {}, std::nullopt, timeout});
  if (probe.response.answered()) {
    // Version fields are read from any answer, ours or not, even non-2xx; a body that is no JSON
    // leaves them empty and records the decoder's message.
    try {
      auto body = common::Json::parse(probe.response.body);
      if (auto v = body.is_object() ? body.find("version") : body.end();
          v != body.end() && v->is_string()) {
        probe.version = v->get<std::string>();
      }
      if (auto a = body.is_object() ? body.find("api_version") : body.end();
          a != body.end() && a->is_number_unsigned()) {
        probe.api_version = a->get<std::uint64_t>();
      }
    } catch (const common::Json::exception& e) {
      probe.parse_error = e.what();
    }
  }
  std::string decision_key;
  if (!probe.response.answered()) {
    probe.identity = ServiceIdentity::Unreachable;
  } else if (probe.response.success() && health_body_is_ours(probe.response.body)) {
    probe.identity = ServiceIdentity::Ours;
    auto json = common::parse_lenient(probe.response.body);
    // The proof is checked against the token of the config as read at probe time.
    probe.proven = json && proves_token(*json, nonce, load_velmoran_config().token);
    if (probe.proven) {
      decision_key = json->value("decision_key", std::string());
    } else {
      log()->warn(
          "probe_health: {} answers /health with our name but cannot prove it holds the admin "
          "token; it gets no token",
          url);
    }
  } else {
    probe.identity = ServiceIdentity::Foreign;
  }
  // Only a proven, non-empty key replaces the stored one; an unproven probe leaves the previous
  // key in place.
  if (probe.proven && !decision_key.empty()) {
    std::lock_guard lock(identity_proof().mutex);
    identity_proof().decision_key = decision_key;
  }
  return probe;
}

std::string proven_decision_key() {
  auto& proof = identity_proof();
  std::lock_guard lock(proof.mutex);
  return proof.decision_key;
}

// Proven afresh before every token-bearing request: a proof is about the process that
// answered it, and the one answering next on the port may be another.
bool token_may_go_to(const std::string& url) {
  return probe_health(url).proven;
}

common::HttpResponse send_to_service(const VelmoranConnection& connection, std::string method,
                                     const std::string& path, std::optional<std::string> json_body,
                                     Millis timeout) {
  // The probe uses kProbeTimeout whatever `timeout` the caller passed, and adds one /health round
  // trip to each request.
  if (!token_may_go_to(connection.url)) {
    common::HttpResponse withheld;
    withheld.failure = common::HttpFailure::Other;
    withheld.error = "no Velmoran policy service answers at " + connection.url +
                     " (something else holds the port); the token was not sent";
    return withheld;
  }
  // The query is cut off before matching: "/health?nonce=ab" gives route "/health" and is allowed,
  // "/api/rules" is allowed by its prefix, and "/admin" becomes "/api/invalid-path".
  const std::string_view route = std::string_view(path).substr(0, path.find('?'));
  const bool allowed = route == "/health" || path.starts_with("/api/");
  common::HttpRequest request{std::move(method),
                              connection.url + (allowed ? path : "/api/invalid-path"),
                              {{"Authorization", "Bearer " + connection.token}},
                              std::move(json_body),
                              timeout};
  // Content-Type is added only when there is a body, so a GET carries just the bearer header.
  if (request.body) request.headers.emplace_back("Content-Type", "application/json");
  return http_client().send(request);
}

std::int64_t parse_heartbeat_age(std::string_view body) {
  auto json = common::parse_lenient(body);
  // -2 covers every failure: no object, no age_ms, a non-integer, or an unsigned value above
  // INT64_MAX; a negative integer such as -1 passes through unchanged.
  if (!json || !json->is_object()) return -2;
  auto age = json->find("age_ms");
  if (age == json->end()) return -2;
  if (age->is_number_unsigned()) {
    auto v = age->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return -2;
    return static_cast<std::int64_t>(v);
  }
  if (age->is_number_integer()) return age->get<std::int64_t>();
  return -2;
}

std::int64_t hook_heartbeat_age() {
  auto connection = load_velmoran_config();
  auto response =
      send_to_service(connection, "GET", "/api/hook_heartbeat", std::nullopt, kProbeTimeout);
  // Any unsuccessful response, including the one withheld because the service could not prove
  // itself, reads as -2.
  if (!response.success()) return -2;
  return parse_heartbeat_age(response.body);
}

}  // namespace base
