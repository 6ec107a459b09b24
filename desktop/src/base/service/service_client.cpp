#include "base/service/service_client.h"

#include "common/log.h"
#include "common/text.h"

namespace base {

namespace {

auto log() {
  return common::logger("dravimor_velmoran_app_lib::commands");
}

common::HttpResponse withheld(const std::string& url) {
  common::HttpResponse r;
  r.failure = common::HttpFailure::Other;
  r.error = "no Velmoran policy service answers at " + url + "; the token was not sent";
  return r;
}

}  // namespace

std::string bearer_value(const std::string& token) {
  return "Bearer " + token;
}

common::HttpRequest velmoran_request(const VelmoranConnection& connection, std::string method,
                                     const std::string& path) {
  common::HttpRequest request;
  request.method = std::move(method);
  // Callers pass fixed routes; anything else would let a caller aim the token elsewhere.
  request.url = connection.url + (path.starts_with("/api/") ? path : "/api/invalid-path");
  request.headers.emplace_back("Authorization", bearer_value(connection.token));
  return request;
}

void set_json_body(common::HttpRequest& request, const common::Json& body) {
  request.body = common::to_compact(body);
  request.headers.emplace_back("Content-Type", "application/json");
}

Outcome outcome_of(const common::HttpResponse& response) {
  if (!response.answered()) return Outcome::TransportError;
  return response.success() ? Outcome::Success : Outcome::FailureStatus;
}

common::HttpResponse send_velmoran(const common::HttpRequest& request, const std::string& url) {
  if (!token_may_go_to(url)) return withheld(url);
  return http_client().send(request);
}

std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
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

common::HttpResponse call_velmoran(const VelmoranConnection& connection, std::string method,
                                   const std::string& path, const common::Json* body,
                                   std::chrono::milliseconds timeout) {
  auto request = velmoran_request(connection, std::move(method), path);
  if (body) set_json_body(request, *body);
  request.timeout = timeout;
  return send_velmoran(request, connection.url);
}

common::Result<common::Json> fetch_list(const VelmoranConnection& connection,
                                        const std::string& path, const std::string& key,
                                        const std::string& what,
                                        std::chrono::milliseconds timeout) {
  auto response = call_velmoran(connection, "GET", path, nullptr, timeout);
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
  auto list = body.is_object() ? body.find(key) : body.end();
  if (!body.is_object() || list == body.end() || !list->is_array()) {
    return common::Error{what + ": the answer holds no \"" + key + "\" list"};
  }
  return std::move(*list);
}

void post_rule(const VelmoranConnection& connection, const common::Json& rule) {
  std::string label = "?";
  if (auto id = rule.find("id"); id != rule.end() && id->is_string()) label = *id;
  auto response = call_velmoran(connection, "POST", "/api/rules", &rule);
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
