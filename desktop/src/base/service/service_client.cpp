/*
 * Helpers over send_to_service that turn its HTTP responses into simple results. outcome_of gives
 * the three-way split that post_rule switches on, fetch_list turns a GET into either the named
 * array or an error text, and path_segment escapes ids before they are placed in a URL path. None
 * of these retries or keeps state.
 */
#include "base/service/service_client.h"

#include "base/logging.h"
#include "common/log.h"
#include "common/text.h"

namespace base {

Outcome outcome_of(const common::HttpResponse& response) {
  // No answer at all is a transport error; any status that was answered is then success or failure
  // according to response.success().
  if (!response.answered()) return Outcome::TransportError;
  return response.success() ? Outcome::Success : Outcome::FailureStatus;
}

std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte: "a b/é" gives "a%20b%2F%C3%A9", with each UTF-8 byte escaped on its own in
  // uppercase hex.
  for (unsigned char ch : text) {
    bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                      (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.' || ch == '~';
    if (unreserved) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 0x0F];
    }
  }
  return out;
}

common::Result<common::Json> fetch_list(const VelmoranConnection& connection,
                                        const std::string& path, const std::string& key,
                                        const std::string& what,
                                        std::chrono::milliseconds timeout) {
  auto response = send_to_service(connection, "GET", path, std::nullopt, timeout);
  // A transport failure gives "<what>: " followed by the client's error text.
  if (!response.answered()) return common::Error{what + ": " + response.error};
  // A refusal (a wrong token above all) is no empty list.
  if (!response.success()) {
    return common::Error{what + ": " + common::status_with_reason(response.status)};
  }
  common::Json body;
  try {
    body = common::Json::parse(response.body);
  } catch (const common::Json::exception& e) {
    return common::Error{std::string("Parse error: ") + e.what()};
  }
  // find runs only on an object, so a top-level array or string body, or a key whose value is not
  // an array, gives the missing-list error.
  auto list = body.is_object() ? body.find(key) : body.end();
  if (!body.is_object() || list == body.end() || !list->is_array()) {
    return common::Error{what + ": the answer holds no \"" + key + "\" list"};
  }
  // The array is moved out of the parsed body, which is then thrown away.
  return std::move(*list);
}

void post_rule(const VelmoranConnection& connection, const common::Json& rule) {
  std::string label = "?";
  // A rule with no string id is logged as '?'.
  if (auto id = rule.find("id"); id != rule.end() && id->is_string()) label = *id;
  // Sent with the default timeout; the outcome is only logged, so the caller never learns that a
  // rule failed.
  auto response = send_to_service(connection, "POST", "/api/rules", common::to_compact(rule));
  switch (outcome_of(response)) {
    case Outcome::TransportError:
      log()->warn("apply_fresh_install_defaults: rule '{}' HTTP error: {}", label, response.error);
      break;
    case Outcome::Success:
      log()->debug("apply_fresh_install_defaults: rule '{}' created OK", label);
      break;
    case Outcome::FailureStatus:
      log()->warn("apply_fresh_install_defaults: rule '{}' FAILED status={} body={}", label,
                  common::status_with_reason(response.status), common::lossy_utf8(response.body));
      break;
  }
}

}  // namespace base
