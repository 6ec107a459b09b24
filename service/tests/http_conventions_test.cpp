// Framework behaviour of the real service over HTTP: token forms, the token checked before the
// body, the framework's refusals, 404/405, HEAD, OPTIONS and the cross-origin headers; every
// route of the table is walked for its token, its method and its refusals.
#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "service_process.h"
#include "velmoran/service/routes.h"

namespace velmoran::service::testing {
namespace {

// Test fixture for the HttpConventions suite: SetUpTestSuite starts one ServiceProcess and
// TearDownTestSuite deletes it, so every TEST_F here talks to the same process and store and sees
// state the others leave behind. That is why HookHeartbeat resets the heartbeat before it checks
// the empty answer, and why the route walk that changes state starts a service of its own.
class HttpConventions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new ServiceProcess();
    service_->start();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static ServiceProcess* service_;
};

// Null until SetUpTestSuite runs and again after TearDownTestSuite.
ServiceProcess* HttpConventions::service_ = nullptr;

// The Vary value expected on ordinary answers and on OPTIONS answers alike, compared as one exact
// string, so its order and spelling both matter.
const char* kVary = "origin, access-control-request-method, access-control-request-headers";

TEST_F(HttpConventions, HealthNeedsNoTokenAndHasExactBody) {
  // No token is sent: /health is the one route listed as Access::Open.
  auto r = service_->request("GET", "/health");
  EXPECT_EQ(r.status, 200);
  // Compared byte for byte, so the key order and the compact form of the JSON are part of what is
  // checked.
  EXPECT_EQ(r.body,
            R"({"api_version":1,"ok":true,"service":"dravimor-velmoran","version":"0.1.349"})");
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.headers["access-control-allow-origin"], "*");
  EXPECT_EQ(r.headers["vary"], kVary);

  auto head = service_->request("HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD sends no body but must announce the length the GET body has.
  EXPECT_EQ(head.headers["content-length"], std::to_string(r.body.size()));
  EXPECT_EQ(head.headers["content-type"], "application/json");
}

TEST_F(HttpConventions, TheSameServiceAnswersOnIpv6Loopback) {
  // A failed IPv6 bind is only logged, and the service keeps running, so the test is skipped when
  // that line is in the output instead of failing.
  if (service_->output().find("Could not bind IPv6 loopback") != std::string::npos) {
    GTEST_SKIP() << "IPv6 loopback is not available here";
  }
  std::string base = "http://[::1]:" + std::to_string(service_->port());
  EXPECT_EQ(service_->request("GET", base + "/health").status, 200);
  // The heartbeat needs the plugin token; posting it over IPv6 and then reading it back over the
  // default address shows that both listeners share one state.
  EXPECT_EQ(
      service_->request("POST", base + "/api/hook_heartbeat", service_->plugin_token()).status,
      200);
  // One shared state: the heartbeat posted over IPv6 is visible over IPv4.
  EXPECT_GT(service_->get("/api/hook_heartbeat").json()["last_heartbeat_ms"].get<std::int64_t>(),
            0);
}

TEST_F(HttpConventions, AuthorizationHeaderForms) {
  const std::string token = service_->token();
  struct Case {
    // An empty header means no Authorization line is sent at all.
    std::string header;  // empty: no header
    long status;
  };
  // Only the header name is case-insensitive: the scheme must be exactly "Bearer" with one space,
  // and any change to the token (an extra or missing character, trailing bytes) gives 401. The
  // plugin token is refused because /api/status is admin-only.
  const Case cases[] = {
      {"", 401},
      {"Authorization: Bearer " + token, 200},
      {"authorization: Bearer " + token, 200},
      {"Authorization: bearer " + token, 401},
      {"Authorization: Bearer  " + token, 401},
      {"Authorization: " + token, 401},
      {"Authorization: Bearer " + token + "x", 401},
      {"Authorization: Bearer " + token.substr(1), 401},
      {"Authorization: Bearer " + token + "\x01", 400},  // refused by the HTTP parser
      {"Authorization: Bearer " + token + "\xc3\xa9", 401},
      {"Authorization: Bearer ", 401},
      {"Authorization: Bearer " + service_->plugin_token(), 401},  // admin-only route
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::vector<std::string> headers;
    if (!c.header.empty()) headers.push_back(c.header);
    auto r = service_->request("GET", "/api/status", std::nullopt, std::nullopt, headers);
    EXPECT_EQ(r.status, c.status);
    // A 400 comes from the HTTP parser before the service's own handling runs, so its headers and
    // body are not checked.
    if (c.status == 400) continue;
    EXPECT_EQ(r.headers["access-control-allow-origin"], "*");
    if (c.status == 401) {
      // Every 401 carries the same body, whatever was wrong with the header.
      EXPECT_EQ(r.body, R"({"error":"Unauthorized"})");
    }
  }
}

TEST_F(HttpConventions, PluginTokenOpensOnlyThePluginRoutes) {
  const std::string plugin = service_->plugin_token();
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    long status;
  };
  // The plugin token opens authorize, the heartbeat POST and the prompt wait. The wait for an
  // unknown prompt answers 404, which shows the token was accepted and the handler ran; every
  // other listed route answers 401.
  const Case cases[] = {
      {"POST", "/api/authorize", R"({"action_type":"fs_read","tool_name":"read","params":{}})",
       200},
      {"POST", "/api/hook_heartbeat", nullptr, 200},
      {"GET", "/api/prompts/nope/wait?timeout_secs=0", nullptr, 404},
      {"GET", "/api/status", nullptr, 401},
      {"GET", "/api/hook_heartbeat", nullptr, 401},
      {"POST", "/api/hook_heartbeat/reset", nullptr, 401},
      {"GET", "/api/prompts/pending", nullptr, 401},
      {"POST", "/api/prompts/x/decide", R"({"decision":"allow","scope":"once"})", 401},
      {"GET", "/api/events", nullptr, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::optional<std::string> body;
    std::vector<std::string> headers;
    // A Content-Type header is sent only together with a body; a null body means neither is sent.
    if (c.body) {
      body = c.body;
      headers.push_back("Content-Type: application/json");
    }
    auto r = service_->request(c.method, c.target, plugin, body, headers);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
}

// What each route needs, written apart from the route table so that a route added or changed
// with a weaker rule fails here: every route not named needs the admin token.
struct NotAdminOnly {
  const char* method;
  const char* pattern;
  // Matched against the route's method and pattern exactly as the route table spells them, ":id"
  // included.
  Access access;
};
// Any route missing from this list is expected to be AdminOnly, so a new route is held to the
// strictest rule until it is listed here.
const NotAdminOnly kNotAdminOnly[] = {
    {"GET", "/health", Access::Open},
    {"POST", "/api/hook_heartbeat", Access::AdminOrPlugin},
    {"POST", "/api/authorize", Access::AdminOrPlugin},
    {"GET", "/api/prompts/:id/wait", Access::AdminOrPlugin},
};

// A linear search over kNotAdminOnly; the first entry with the same method and pattern wins, and
// otherwise the route is AdminOnly.
Access needed_access(const Route& route) {
  for (const auto& e : kNotAdminOnly) {
    if (route.method == e.method && route.pattern == e.pattern) return e.access;
  }
  return Access::AdminOnly;
}

// A path the route answers: each ":name" segment becomes `segment`.
std::string target_of(const Route& route, std::string_view segment) {
  std::string out;
  std::string_view rest = route.pattern;
  while (!rest.empty()) {
    // The pattern must start with '/': each pass drops that slash, copies one segment and stops at
    // the next slash. For "/api/prompts/:id/wait" with segment "p", the passes give "/api",
    // "/prompts", "/p", "/wait".
    rest.remove_prefix(1);
    // On the last segment find returns npos, so min clamps end to the remaining length.
    const std::size_t end = std::min(rest.find('/'), rest.size());
    std::string_view part = rest.substr(0, end);
    out += '/';
    // The segment is copied as given, not percent-encoded, so passing "%FF" puts that raw text in
    // the path.
    out += part.starts_with(':') ? segment : part;
    rest.remove_prefix(end);
  }
  return out;
}

bool has_path_parameter(const Route& route) {
  // A path parameter is a segment that starts with ':', so looking for "/:" finds one anywhere in
  // the pattern.
  return route.pattern.find("/:") != std::string::npos;
}

std::string route_name(const Route& route) {
  return route.method + " " + route.pattern;
}

// One body every handler decodes, so a handler that ran without its token would answer it
// rather than refuse it for its shape.
const std::string kDecodableBody =
    R"({"action_type":"fs_read","tool_name":"read","params":{},"decision":"deny","scope":"once",)"
    R"("enabled":false,"effect":"deny","preset":"none","mode":"offline","name":"n","rules":[]})";

// Each entry of kNotAdminOnly must match a route from build_router(), so an entry cannot keep
// naming a route that was renamed or removed.
TEST(HttpRoutes, TheTokenTableNamesOnlyRealRoutes) {
  const Router router = build_router();
  for (const auto& e : kNotAdminOnly) {
    SCOPED_TRACE(std::string(e.method) + " " + e.pattern);
    bool found = false;
    for (const auto& route : router.routes()) {
      // The || keeps found true once set; the loop does not stop early.
      found = found || (route.method == e.method && route.pattern == e.pattern);
    }
    EXPECT_TRUE(found);
  }
}

// The status line of one request on its own connection: read raw, so an event stream that
// opens is seen opening instead of waited on.
long raw_status(int port, const std::string& method, const std::string& target,
                const std::optional<std::string>& token, const std::optional<std::string>& body) {
  // Built by hand with Connection: close so the server ends the connection after one answer;
  // Content-Length is added only when a body is sent.
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (token) text += "Authorization: Bearer " + *token + "\r\n";
  if (body) {
    text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) +
            "\r\n";
  }
  text += "Connection: close\r\n\r\n" + body.value_or("");
  RawStream conn(port, text);
  // Only the status line is awaited, so a route that opens an event stream returns its status here
  // instead of blocking. The result is 0 after 10 seconds without a line.
  if (!conn.read_until("\r\n", std::chrono::seconds(10))) return 0;
  const std::string& got = conn.received();
  if (!got.starts_with("HTTP/1.1 ") || got.size() < 12) return 0;
  // "HTTP/1.1 " is nine characters, so the code sits at offsets 9 to 11; "HTTP/1.1 401
  // Unauthorized" gives "401" and so 401.
  return std::stol(got.substr(9, 3));
}

// Whoever lacks the token learns nothing from the body's fate: every protected route answers
// 401 from the headers alone, whatever body or query follows them.
TEST_F(HttpConventions, EveryRouteRefusesACallerWithoutItsToken) {
  struct Input {
    const char* name;
    const char* content_type;  // nullptr: none
    std::optional<std::string> body;
    const char* query;
  };
  const Input inputs[] = {
      {"none", nullptr, std::nullopt, ""},
      {"decodable", "application/json", kDecodableBody, ""},
      {"bad query", nullptr, std::nullopt, "?timeout_secs=abc&limit=x"},
      {"malformed", "application/json", "{not json", ""},
      {"wrong types", "application/json", R"({"action_type":1,"decision":[]})", ""},
      {"not JSON", "text/plain", "hello", ""},
      {"too big", "application/json", std::string(3 * 1024 * 1024, ' '), ""},
  };
  const Router router = build_router();
  for (const auto& route : router.routes()) {
    const Access access = needed_access(route);
    // Open routes have no token to refuse.
    if (access == Access::Open) continue;
    // The refused callers are no token and a wrong token, plus the plugin token when the route is
    // admin-only.
    std::vector<std::optional<std::string>> refused = {std::nullopt, std::string("wrong")};
    if (access == Access::AdminOnly) refused.push_back(service_->plugin_token());
    for (const auto& token : refused) {
      // First on its own connection, so a route that opens a stream without its token fails
      // here rather than holding every request below.
      const long first =
          raw_status(service_->port(), route.method, target_of(route, "p"), token,
                     route.body == BodyKind::Json ? std::optional(kDecodableBody) : std::nullopt);
      EXPECT_EQ(first, 401) << route_name(route);
      // When the raw check did not get 401, the varied inputs are skipped, since a request() call
      // to a stream that opened could wait instead of returning.
      if (first != 401) continue;
      for (const auto& in : inputs) {
        SCOPED_TRACE(route_name(route) + ", " + in.name +
                     (token ? ", token " + token->substr(0, 6) : ", no token"));
        std::vector<std::string> headers;
        if (in.content_type) headers.push_back(std::string("Content-Type: ") + in.content_type);
        // The 3 MiB body, the malformed bodies and the bad query must all still give 401, which
        // requires the token check to run before the body is buffered or the query is decoded.
        auto r = service_->request(route.method, target_of(route, "p") + in.query, token, in.body,
                                   headers);
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, R"({"error":"Unauthorized"})");
      }
    }
  }
}

// The callers a route is meant for get through, and every route keeps the framework's answers
// for a wrong method, a body it cannot take and a path parameter that is not UTF-8.
TEST(HttpRoutes, EveryRouteOpensToItsTokenAndKeepsTheConventions) {
  // A separate service, because the calls below change state that the shared fixture's other tests
  // would otherwise see.
  ServiceProcess service;  // its own store: the calls below change state
  service.start();
  const Router router = build_router();
  for (const auto& route : router.routes()) {
    SCOPED_TRACE(route_name(route));
    const Access access = needed_access(route);
    const bool json = route.body == BodyKind::Json;
    const std::string target = target_of(route, "p");
    std::vector<std::optional<std::string>> accepted = {service.token()};
    if (access == Access::AdminOrPlugin) accepted.push_back(service.plugin_token());
    // An Open route is tried with no token at all, in place of the tokens added above.
    if (access == Access::Open) accepted = {std::nullopt};
    for (const auto& token : accepted) {
      SCOPED_TRACE(token ? "token " + token->substr(0, 6) : "no token");
      const long status = raw_status(service.port(), route.method, target, token,
                                     json ? std::optional(kDecodableBody) : std::nullopt);
      // 0 means no status line came back and 401 means the token was refused; any other code, such
      // as 404 for the made-up "p" id, counts as getting through.
      EXPECT_NE(status, 0);
      EXPECT_NE(status, 401);
    }

    // Sent with no token: the 405 must come from the method check, ahead of the token check.
    auto wrong_method = service.request("PATCH", target);
    EXPECT_EQ(wrong_method.status, 405);
    // Wrapping both sides in commas matches whole names only: ",GET,HEAD," contains ",HEAD," but
    // would not accept a fragment such as "EAD".
    EXPECT_NE(("," + wrong_method.headers["allow"] + ",").find("," + route.method + ","),
              std::string::npos)
        << wrong_method.headers["allow"];

    if (json) {
      struct Refusal {
        const char* content_type;  // nullptr: none
        std::string body;
        long status;
        std::string text;
      };
      const Refusal refusals[] = {
          {nullptr, kDecodableBody, 415, "Expected request with `Content-Type: application/json`"},
          {"application/json", std::string(3 * 1024 * 1024, ' '), 413,
           "Failed to buffer the request body: length limit exceeded"},
          {"application/json", "{not json", 400,
           "Failed to parse the request body as JSON: key must be a string at line 1 column 2"},
      };
      // These texts come from the framework, so each JSON route must give exactly the same answer
      // for a missing Content-Type, an oversized body and malformed JSON.
      for (const auto& c : refusals) {
        SCOPED_TRACE(c.status);
        std::vector<std::string> headers;
        if (c.content_type) headers.push_back(std::string("Content-Type: ") + c.content_type);
        auto r = service.request(route.method, target, service.token(), c.body, headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.text);
      }
    }
    if (has_path_parameter(route)) {
      // "%FF" decodes to one byte that is not valid UTF-8 on its own, and the request must be
      // refused with 400 before any handler runs; the Content-Type header is sent even when there
      // is no body.
      auto r = service.request(route.method, target_of(route, "%FF"), service.token(),
                               json ? std::optional(kDecodableBody) : std::nullopt,
                               {"Content-Type: application/json"});
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "Invalid URL: path parameter is not valid UTF-8");
    }
  }
}

// For a caller with the token, a body or query the framework cannot take is refused in plain
// text before the handler runs.
TEST_F(HttpConventions, FrameworkRefusalsForATokenHolder) {
  struct Case {
    const char* content_type;  // nullptr: none
    std::string body;
    long status;
    std::string text;
  };
  const std::string big(3 * 1024 * 1024, ' ');
  // A text/plain type is refused with 415 even around valid JSON, while a charset parameter on
  // application/json is accepted and reaches deserialization, which then gives 422.
  const Case cases[] = {
      {nullptr, "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", R"({"action_type":"exec","tool_name":"t","params":1})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"application/json", "{not json", 400,
       "Failed to parse the request body as JSON: key must be a string at line 1 column 2"},
      {"application/json", R"({"action_type":"exec","tool_name":"t"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `params` at "
       "line 1 column 38"},
      {"application/json; charset=utf-8", R"({"action_type":1,"tool_name":"t","params":1})", 422,
       "Failed to deserialize the JSON body into the target type: action_type: invalid type: "
       "integer `1`, expected a string at line 1 column 16"},
      {"application/json", big, 413, "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> headers;
    if (c.content_type) headers.push_back(std::string("Content-Type: ") + c.content_type);
    auto r = service_->request("POST", "/api/authorize", service_->plugin_token(), c.body, headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
    // Every refusal here is plain text, unlike the handlers' JSON errors.
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  }
}

TEST_F(HttpConventions, QueryRefusalsForATokenHolder) {
  struct Case {
    const char* query;
    const char* text;
  };
  // The wait route's timeout must be an unsigned integer: a sign, an empty value, a repeated key
  // or a value too large for the type each fail decoding with 400 before the handler runs.
  const Case cases[] = {
      {"timeout_secs=abc", "Failed to deserialize query string: invalid digit found in string"},
      {"timeout_secs=-1", "Failed to deserialize query string: invalid digit found in string"},
      {"timeout_secs=+5", "Failed to deserialize query string: invalid digit found in string"},
      {"timeout_secs=",
       "Failed to deserialize query string: cannot parse integer from empty string"},
      {"timeout_secs=1&timeout_secs=2",
       "Failed to deserialize query string: duplicate field `timeout_secs`"},
      {"timeout_secs=99999999999999999999",
       "Failed to deserialize query string: number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = service_->request("GET", std::string("/api/prompts/p/wait?") + c.query,
                               service_->plugin_token());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.text);
  }
  // A percent-encoded plus and unknown keys pass decoding.
  auto r = service_->request("GET", "/api/prompts/p/wait?timeout_secs=%2B0&x=y", service_->token());
  // The prompt's JSON 404 shows that the query decoded and the handler looked up "p"; the admin
  // token is used because this route accepts both tokens.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Prompt not found"})");
}

TEST_F(HttpConventions, UnknownPathsMethodsAndOptions) {
  struct Case {
    const char* method;
    const char* target;
    long status;
    const char* allow;  // nullptr: no Allow header expected
  };
  // No token is sent: unknown paths give 404 and known paths with the wrong method give 405, both
  // with an empty body. Paths are case-sensitive and a trailing slash does not match; Allow lists
  // the path's methods, with HEAD after each GET.
  const Case cases[] = {
      {"GET", "/nope", 404, nullptr},
      {"GET", "/api/status/", 404, nullptr},
      {"GET", "/API/status", 404, nullptr},
      {"GET", "/api/authorize", 405, "POST"},
      {"DELETE", "/health", 405, "GET,HEAD"},
      {"POST", "/api/hook_heartbeat/reset/", 404, nullptr},
      {"PUT", "/api/hook_heartbeat", 405, "GET,HEAD,POST"},
      {"POST", "/api/prompts/abc/wait", 405, "GET,HEAD"},
      {"PATCH", "/api/rules/abc", 405, "PUT,DELETE"},
      {"PUT", "/api/rules", 405, "GET,HEAD,POST"},
      {"GET", "/api/rules/", 404, nullptr},
      {"GET", "/api/Rules", 404, nullptr},
      {"GET", "/api/rules/abc/toggle", 405, "POST"},
      {"POST", "/api/grants/abc", 405, "DELETE"},
      {"DELETE", "/api/online-mode", 405, "GET,HEAD,POST"},
      {"GET", "/api/vault", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = service_->request(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers["access-control-allow-origin"], "*");
    if (c.allow) {
      EXPECT_EQ(r.headers["allow"], c.allow);
    } else {
      EXPECT_EQ(r.headers.count("allow"), 0u);
    }
  }
  // A preflight to a protected route or to an unknown path answers 200 without a token, but it
  // sends no allow-methods or allow-headers, so another origin's POST gets no permission from it.
  for (const char* target : {"/api/status", "/api/rules", "/does/not/exist"}) {
    SCOPED_TRACE(target);
    auto r =
        service_->request("OPTIONS", target, std::nullopt, std::nullopt,
                          {"Origin: http://evil.example", "Access-Control-Request-Method: POST"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers["access-control-allow-origin"], "*");
    EXPECT_EQ(r.headers["vary"], kVary);
    EXPECT_EQ(r.headers.count("access-control-allow-methods"), 0u);
    EXPECT_EQ(r.headers.count("access-control-allow-headers"), 0u);
  }
}

TEST_F(HttpConventions, HookHeartbeat) {
  // The heartbeat state is shared with the other fixture tests (the IPv6 test posts one), so it is
  // reset before the empty answer -1/0 is checked.
  EXPECT_EQ(service_->post_json("/api/hook_heartbeat/reset", "").status, 200);
  EXPECT_EQ(service_->get("/api/hook_heartbeat").body, R"({"age_ms":-1,"last_heartbeat_ms":0})");
  // A wrong token must leave the stored heartbeat untouched.
  auto wrong = service_->request("POST", "/api/hook_heartbeat", std::string("wrong"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(service_->get("/api/hook_heartbeat").body, R"({"age_ms":-1,"last_heartbeat_ms":0})");

  // The body is sent without a Content-Type, and the answer is the same as with no body.
  auto posted = service_->request("POST", "/api/hook_heartbeat", service_->plugin_token(),
                                  std::string("ignored body"));
  EXPECT_EQ(posted.body, R"({"ok":true})");
  auto hb = service_->get("/api/hook_heartbeat").json();
  EXPECT_GT(hb["last_heartbeat_ms"].get<std::int64_t>(), 0);
  EXPECT_GE(hb["age_ms"].get<std::int64_t>(), 0);

  EXPECT_EQ(service_->post_json("/api/hook_heartbeat/reset", "").body, R"({"ok":true})");
  EXPECT_EQ(service_->get("/api/hook_heartbeat").body, R"({"age_ms":-1,"last_heartbeat_ms":0})");
  // The reset is logged under this exact text.
  EXPECT_NE(service_->output().find("Hook heartbeat reset (gateway restart)"), std::string::npos);
}

// These fields are ones the other fixture tests do not change; pending_prompt_count is only
// checked for presence.
TEST_F(HttpConventions, StatusOnAFreshStore) {
  auto r = service_->get("/api/status");
  ASSERT_EQ(r.status, 200);
  auto j = r.json();
  EXPECT_EQ(j["api_version"], 1);
  EXPECT_EQ(j["chain_integrity_ok"], true);
  EXPECT_EQ(j["db_path"], service_->db_path().string());
  EXPECT_EQ(j["kill_switch_enabled"], false);
  EXPECT_EQ(j["online_mode"], "offline");
  EXPECT_EQ(j["velmoran_mode"], "velmoran");
  EXPECT_EQ(j["version"], "0.1.349");
  EXPECT_TRUE(j.contains("pending_prompt_count"));
  // The token never reaches the log.
  EXPECT_EQ(service_->output().find(service_->token()), std::string::npos);
  EXPECT_EQ(service_->output().find(service_->plugin_token()), std::string::npos);
}

// A request is read at once when it came in whole and waited for when it did not: one cut
// anywhere (inside the header, between header and body, inside the body) and two requests sent
// together all get their answers, in order, on the same connection.
TEST_F(HttpConventions, RequestsInPiecesAndBackToBackAreAnswered) {
  using namespace std::chrono_literals;
  const std::string body =
      R"({"action_type":"fs_read","tool_name":"read","params":{"path":"/tmp/x"}})";
  const std::string request =
      "POST /api/authorize HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer " +
      service_->plugin_token() +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  // header_end is where the body starts. The cuts fall inside the request line, before the blank
  // line that ends the header, exactly at the body, and five bytes into the body.
  const std::size_t header_end = request.size() - body.size();
  for (std::size_t cut : {std::size_t{10}, header_end - 2, header_end, header_end + 5}) {
    RawStream conn(service_->port(), request.substr(0, cut));
    // The pause lets the server read the first piece on its own before the rest arrives.
    std::this_thread::sleep_for(50ms);
    conn.send(request.substr(cut));
    ASSERT_TRUE(conn.read_until("\"decision\"", 5s)) << cut << ": " << conn.received();
    EXPECT_TRUE(conn.received().starts_with("HTTP/1.1 200 OK\r\n")) << conn.received();
    // The connection stays usable after an answer read in pieces.
    conn.forget_received();
    conn.send(get_request_text("/health", ""));
    EXPECT_TRUE(conn.read_until("\"ok\":true", 5s)) << cut << ": " << conn.received();
  }
  // Both requests go out in one write; the decision must come back before the health answer, on
  // the same connection.
  RawStream both(service_->port(), request + get_request_text("/health", ""));
  ASSERT_TRUE(both.read_until("\"ok\":true", 5s)) << both.received();
  const std::string& got = both.received();
  EXPECT_LT(got.find("\"decision\""), got.find("\"ok\":true")) << got;
}

}  // namespace
}  // namespace velmoran::service::testing
