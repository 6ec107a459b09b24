/*
 * Checks the decoding of request bodies into either a decoded request or a Rejection that carries
 * an HTTP status and the exact error text. It also checks the Content-Type test, the bearer-token
 * check over a request's header list, and the router's path and method matching. Each table test
 * loops over cases under SCOPED_TRACE, so a failure names the input that caused it. Nothing is
 * shared between tests: each builds its own request, config or Router.
 */
#include "velmoran/service/request_decoding.h"

#include <gtest/gtest.h>

#include "velmoran/service/auth.h"
#include "velmoran/service/router.h"

namespace velmoran::service {
namespace {

TEST(RequestDecoding, AuthorizeRequest) {
  // A status of 422 means the body is valid JSON but does not fit the target struct. A status of
  // 400 means the body does not parse as JSON at all; the table bears out both classes.
  struct Case {
    const char* body;
    unsigned status;  // 0: accepted
    const char* text;
  };
  // Unknown members such as "extra" are ignored, and null is accepted for "params" and
  // "request_id". "[1]" is read by position, so its first element is checked as action_type and
  // reported at path "[0]". Columns mark where decoding stopped. For example,
  // `{"tool_name":"t","params":1}` is 28 characters long, so the missing field is reported at
  // column 28, its closing brace.
  const Case cases[] = {
      {R"({"action_type":"Shell","tool_name":"bash","params":null})", 0, ""},
      {R"({"action_type":"exec","tool_name":"t","params":{},"request_id":null,"extra":[{}]})", 0,
       ""},
      {R"({"tool_name":"t","params":1})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `action_type` at "
       "line 1 column 28"},
      {R"({"action_type":"exec","tool_name":"t"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `params` at line "
       "1 column 38"},
      {R"({"action_type":"exec","action_type":"exec","tool_name":"t","params":1})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `action_type` "
       "at line 1 column 35"},
      {R"({"action_type":"exec","tool_name":null,"params":1})", 422,
       "Failed to deserialize the JSON body into the target type: tool_name: invalid type: null, "
       "expected a string at line 1 column 38"},
      {"[1]", 422,
       "Failed to deserialize the JSON body into the target type: [0]: invalid type: integer "
       "`1`, expected a string at line 1 column 2"},
      {R"({"action_type":"exec",)", 400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto decoded = decode_authorize_request(c.body);
    if (c.status == 0) {
      EXPECT_TRUE(std::holds_alternative<AuthorizeRequest>(decoded));
      continue;
    }
    // ASSERT rather than EXPECT, because the std::get calls below would throw if the variant held
    // an AuthorizeRequest.
    ASSERT_TRUE(std::holds_alternative<Rejection>(decoded));
    EXPECT_EQ(std::get<Rejection>(decoded).status, c.status);
    EXPECT_EQ(std::get<Rejection>(decoded).text, c.text);
  }
  // std::get throws if decoding was rejected, which fails the test rather than reading a wrong
  // alternative.
  auto ok = std::get<AuthorizeRequest>(decode_authorize_request(
      R"({"action_type":"x","tool_name":"t","params":{"b":1,"a":2},"request_id":""})"));
  // An empty request_id string stays an empty string.
  EXPECT_EQ(ok.request_id, std::string());
  // The dump lists members in key order ("a" before "b"), not in the order the body gave them.
  EXPECT_EQ(ok.params.dump(), R"({"a":2,"b":1})");
}

// The array form fills DecideRequest by position and needs exactly three elements. In
// `["allow","once"]` the closing bracket is character 16, which is where the length error is
// reported.
TEST(RequestDecoding, DecideRequestArrayForm) {
  auto two = decode_decide_request(R"(["allow","once"])");
  ASSERT_TRUE(std::holds_alternative<Rejection>(two));
  EXPECT_EQ(std::get<Rejection>(two).text,
            "Failed to deserialize the JSON body into the target type: invalid length 2, "
            "expected struct DecideRequest with 3 elements at line 1 column 16");
  auto three = decode_decide_request(R"(["allow","once",null])");
  ASSERT_TRUE(std::holds_alternative<DecideRequest>(three));
  // A fourth element is not a length error (422) but trailing input after a complete value, so it
  // gets the parse-error status 400.
  auto four = decode_decide_request(R"(["allow","once",null,1])");
  ASSERT_TRUE(std::holds_alternative<Rejection>(four));
  EXPECT_EQ(std::get<Rejection>(four).status, 400u);
  EXPECT_NE(std::get<Rejection>(four).text.find("trailing characters"), std::string::npos);
}

TEST(RequestDecoding, ContentTypes) {
  struct Case {
    const char* value;  // nullptr: no header
    bool json;
  };
  // The media type is compared case-insensitively, and parameters after ';' are ignored. A "+json"
  // suffix counts only with a non-empty subtype before it. "jsonx" and a trailing control byte are
  // refused.
  const Case cases[] = {
      {nullptr, false},
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"application/problem+json", true},
      {"application/+json", false},
      {"text/plain", false},
      {"application/jsonx", false},
      {"application/json\x01", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(none)");
    HttpRequest req;
    // The header name is lowercase here. The bearer test below uses "AUTHORIZATION", so
    // header-name lookup does not depend on case.
    if (c.value) req.headers.push_back({"content-type", c.value});
    EXPECT_EQ(is_json_content_type(req), c.json);
  }
}

// With both configured tokens empty, "Bearer " carries an empty token. It must not match, or an
// empty config would let any request through.
TEST(BearerToken, EmptyConfiguredTokensNeverMatch) {
  common::VelmoranConfig config;
  config.token = "";
  config.plugin_token = "";
  HttpRequest req;
  req.headers.push_back({"Authorization", "Bearer "});
  EXPECT_FALSE(check_bearer_token(req, config, TokenScope::AdminOrPlugin));
  config.token = "admin";
  config.plugin_token = "plugin";
  req.headers[0].value = "Bearer plugin";
  // The plugin token passes the AdminOrPlugin scope but not the AdminOnly scope.
  EXPECT_TRUE(check_bearer_token(req, config, TokenScope::AdminOrPlugin));
  EXPECT_FALSE(check_bearer_token(req, config, TokenScope::AdminOnly));
  // The new header goes in front of the existing "Bearer plugin" header and is spelled in upper
  // case.
  req.headers.insert(req.headers.begin(), {"AUTHORIZATION", "Bearer admin"});
  EXPECT_TRUE(check_bearer_token(req, config, TokenScope::AdminOnly));  // the first one counts
}

TEST(Router, SegmentsParametersAndMethods) {
  Router router;
  // One handler serves every route, because only the match result is under test.
  auto none = [](RequestContext&) -> boost::asio::awaitable<Reply> { co_return HttpResponse{}; };
  router.add("GET", "/api/rules", Access::AdminOnly, BodyKind::None, none);
  router.add("PUT", "/api/rules/:id", Access::AdminOnly, BodyKind::Json, none);
  router.add("DELETE", "/api/rules/:id", Access::AdminOnly, BodyKind::None, none);
  // raw_id keeps the percent escapes as sent; decode_path_segment decodes them as a separate step.
  auto m = router.match("DELETE", "/api/rules/a%20b");
  EXPECT_EQ(m.outcome, Router::Outcome::Found);
  EXPECT_EQ(m.raw_id, "a%20b");
  EXPECT_EQ(decode_path_segment(m.raw_id), "a b");
  // "%ff" decodes to nothing, so the check sees an empty result.
  EXPECT_FALSE(decode_path_segment("%ff"));
  // The path exists but has no PATCH route. Allow lists that path's methods comma-joined with no
  // spaces, in the order they were added.
  auto patch = router.match("PATCH", "/api/rules/abc");
  EXPECT_EQ(patch.outcome, Router::Outcome::MethodNotAllowed);
  EXPECT_EQ(patch.allow, "PUT,DELETE");
  // HEAD matches the GET route.
  EXPECT_EQ(router.match("HEAD", "/api/rules").outcome, Router::Outcome::Found);
  // A trailing slash, a doubled slash and a change of letter case are not normalised, so none of
  // them match.
  EXPECT_EQ(router.match("GET", "/api/rules/").outcome, Router::Outcome::NotFound);
  EXPECT_EQ(router.match("GET", "/api/rules//").outcome, Router::Outcome::NotFound);
  EXPECT_EQ(router.match("GET", "/api/Rules").outcome, Router::Outcome::NotFound);
  // A path with more or fewer segments than a route, or not starting at "/", is no match.
  for (const char* path : {"/api/rules/a/b", "/api", "/", "", "api/rules", "/api/rules/a/",
                           "//api/rules", "/api/rulesx"}) {
    EXPECT_EQ(router.match("PUT", path).outcome, Router::Outcome::NotFound) << path;
  }
}

}  // namespace
}  // namespace velmoran::service
