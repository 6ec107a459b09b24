// What the HTTP framework does before a handler runs: content type, body limits and typed
// decoding of JSON bodies and query strings, with the framework's plain-text refusals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/strict_json.h"
#include "velmoran/service/http_types.h"

namespace velmoran::service {

inline constexpr std::size_t kJsonBodyLimit = 2 * 1024 * 1024;

// A refusal answered by the framework itself, in plain text.
struct Rejection {
  unsigned status;
  std::string text;
  HttpResponse response() const { return HttpResponse::text(status, text); }
};

// "application/json", "application/x+json", with parameters; printable ASCII only.
bool is_json_content_type(const HttpRequest& request);
Rejection unsupported_media_type();
Rejection body_too_large();
Rejection body_unreadable(std::string_view cause);

// The framework's refusal of a body the strict reader refused: 400 for syntax, 422 for data.
Rejection body_rejection(const common::strict_json::DecodeError& err);
Rejection query_rejection(std::string_view message);
struct QueryPair {
  std::string name;
  std::string value;
};
// The "&"-separated name=value pairs of a query string, each form-decoded ("+" is a blank,
// then percent escapes); empty pairs are skipped and a pair without "=" has an empty value.
std::vector<QueryPair> query_pairs(std::string_view query);

struct AuthorizeRequest {
  std::optional<std::string> request_id;
  std::optional<std::string> correlation_id;
  std::optional<std::string> subject;
  std::optional<std::string> session_key;
  std::string action_type;
  std::string tool_name;
  nlohmann::json params;
  std::optional<std::string> description;
};

struct DecideRequest {
  std::string decision;
  std::string scope;
  std::optional<std::uint64_t> ttl_secs;
};

struct WaitQuery {
  std::optional<std::uint64_t> timeout_secs;
};

template <typename T>
using Decoded = std::variant<T, Rejection>;

Decoded<AuthorizeRequest> decode_authorize_request(std::string_view body);
Decoded<DecideRequest> decode_decide_request(std::string_view body);
Decoded<WaitQuery> decode_wait_query(std::string_view query);

}  // namespace velmoran::service
