/*
 * Builds authorized requests for the policy service, sends them only where the token may go, and
 * sorts each reply into one of three outcomes. velmoran_request joins the connection's base URL
 * and a route and adds the bearer header, and set_json_body adds a body. send_velmoran asks
 * gateway::token_may_go_to about the base URL before the shared client sends anything. If the
 * answer is no, it returns a failure built locally. post_rule takes that same path for one rule,
 * but with a client and bearer the caller supplies, and only logs the result.
 */
#include "commands/security/service_client.h"

#include "common/log.h"
#include "common/text.h"

namespace commands::security {

namespace {

auto log() {
  return common::logger("dravimor_velmoran_app_lib::commands");
}

// Built locally when the destination check refuses the URL. The request never leaves, and the
// failure kind and error text say why.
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
  // The header is in the request from the moment it is built, so the sender decides whether the
  // token leaves; send_velmoran checks the destination first.
  request.headers.emplace_back("Authorization", bearer_value(connection.token));
  return request;
}

void set_json_body(common::HttpRequest& request, const common::Json& body) {
  // Headers are appended, not replaced, so calling this twice on one request adds a second
  // Content-Type.
  request.body = common::to_compact(body);
  request.headers.emplace_back("Content-Type", "application/json");
}

Outcome outcome_of(const common::HttpResponse& response) {
  // An unanswered request counts as a transport error before any status is looked at; only
  // answered responses are split by success().
  if (!response.answered()) return Outcome::TransportError;
  return response.success() ? Outcome::Success : Outcome::FailureStatus;
}

common::HttpResponse send_velmoran(const common::HttpRequest& request, const std::string& url) {
  // The check is made on `url`, not on request.url, so the caller must pass the same base the
  // request was built from.
  if (!gateway::token_may_go_to(url)) return withheld(url);
  return gateway::http_client().send(request);
}

void post_rule(common::HttpClient& client, const std::string& url, const std::string& bearer,
               const common::Json& rule) {
  // Used only in log lines; a rule without a string "id" logs as '?'.
  std::string label = "?";
  if (auto id = rule.find("id"); id != rule.end() && id->is_string()) label = *id;
  common::HttpRequest request;
  request.method = "POST";
  request.url = url + "/api/rules";
  request.headers.emplace_back("Authorization", bearer);
  set_json_body(request, rule);
  // The same destination check as send_velmoran, applied before the caller's client rather than
  // the shared one.
  auto response = gateway::token_may_go_to(url) ? client.send(request) : withheld(url);
  // No outcome is returned or thrown, so the caller cannot tell a refused rule from a created one;
  // each case only picks a log level and text.
  switch (outcome_of(response)) {
    case Outcome::TransportError:
      log()->warn("apply_fresh_install_defaults: rule '{}' HTTP error: {}", label, response.error);
      break;
    case Outcome::Success:
      log()->debug("apply_fresh_install_defaults: rule '{}' created OK", label);
      break;
    case Outcome::FailureStatus:
      // The body is decoded lossily, so a reply that is not valid UTF-8 can still be logged.
      log()->warn("apply_fresh_install_defaults: rule '{}' FAILED status={} body={}", label,
                  common::status_with_reason(response.status), common::lossy_utf8(response.body));
      break;
  }
}

}  // namespace commands::security
