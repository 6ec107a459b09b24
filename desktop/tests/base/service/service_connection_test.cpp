/*
 * Tests how the desktop app finds and talks to its local service: reading the port and token from
 * config.json in the app data directory, masking the token for the page, logging config changes,
 * parsing heartbeat ages, identifying the service from its /health answer, and forwarding API
 * requests. Each networked test starts a FakeHttp server and writes its port and a token into the
 * config. It then checks both the result and the raw requests the fake recorded. A /health request
 * carrying a nonce comes first, and the token goes out only after the reply proves it with
 * health_proof over that nonce, the token and a decision key.
 */
#include "base/service/service_connection.h"

#include <algorithm>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "commands/gateway/api_proxy.h"
#include "common/health_proof.h"
#include "platform/app_folders.h"
#include "support/fake_http.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {

namespace gw = commands::gateway;
using testing_support::FakeHttp;

// Creates the directory first, since a fresh temporary home may not have it. The stream is a
// temporary, so the file is flushed and closed before the function returns.
void write_config(const std::string& text) {
  auto dir = platform::app_data_dir();
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "config.json") << text;
}

// A /health body with our service name and API version 1. Served as-is, it names the service but
// carries no proof.
const std::string kOursHealth =
    R"({"api_version":1,"ok":true,"service":"dravimor-velmoran","version":"0.1.349"})";

// Our service's /health answer to `target`: with the nonce, the proof that it holds `token`.
std::optional<FakeHttp::Reply> ours_health(const std::string& target, const std::string& token) {
  // Returns nullopt for any other target, so a fake's handler can fall through to its own routes.
  if (!target.starts_with("/health")) return std::nullopt;
  const auto at = target.find("nonce=");
  // Without a nonce there is nothing to prove, so the plain body is returned.
  if (at == std::string::npos) return FakeHttp::Reply{200, kOursHealth};
  // The nonce is everything after "nonce=" (6 characters), so "/health?nonce=ab" gives "ab". This
  // only works while the nonce is the last query parameter.
  const std::string nonce = target.substr(at + 6);
  common::Json body = common::Json::parse(kOursHealth);
  body["decision_key"] = "KEY";
  // The proof binds the token, the nonce and the decision key. A fake given a different token
  // produces a proof the client rejects, which the impostor tests rely on.
  body["proof"] = common::health_proof(token, nonce, "KEY");
  return FakeHttp::Reply{200, body.dump()};
}

// Any malformed file falls back to the default port 7523 with an empty token, and a port is used
// only when a token comes with it. For example, a port given as text or above 65535 discards the
// valid token too.
TEST(LoadVelmoranConfig, FileContentsToConnection) {
  testing_support::TempHome home;
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string url;
    std::string token;
  };
  const Case cases[] = {
      {"no file", std::nullopt, "http://127.0.0.1:7523", ""},
      {"port without token keeps the default port", R"({"port": 9000})", "http://127.0.0.1:7523",
       ""},
      {"port and token", R"({"port": 9000, "token": "abc"})", "http://127.0.0.1:9000", "abc"},
      {"token without port", R"({"token": "abc"})", "http://127.0.0.1:7523", "abc"},
      {"unknown member", R"({"token": "abc", "future": {"x": 1}})", "http://127.0.0.1:7523", "abc"},
      {"port as text", R"({"port": "9000", "token": "abc"})", "http://127.0.0.1:7523", ""},
      {"port above 65535", R"({"port": 70000, "token": "abc"})", "http://127.0.0.1:7523", ""},
      {"token twice", R"({"token": "abc", "token": "def"})", "http://127.0.0.1:7523", ""},
      {"text after the object", R"({"token": "abc"} x)", "http://127.0.0.1:7523", ""},
      {"not UTF-8", "{\"token\": \"a\xff\"}", "http://127.0.0.1:7523", ""},
  };
  for (const auto& c : cases) {
    // Removing the file first keeps a case from reading what the previous case wrote; the "no
    // file" case depends on it.
    std::filesystem::remove(platform::app_data_dir() / "config.json");
    if (c.file) write_config(*c.file);
    auto conn = base::load_velmoran_config();
    EXPECT_EQ(conn.url, c.url) << c.name;
    EXPECT_EQ(conn.token, c.token) << c.name;
  }
}

// The page gets the url but only a masked token: neither the whole token nor its first eight
// characters may appear, and an empty token masks to an empty string.
TEST(LoadVelmoranConfig, PageGetsUrlAndMaskedTokenOnly) {
  testing_support::TempHome home;
  const std::string token = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  write_config(R"({"port": 9001, "token": ")" + token + R"("})");
  auto page = base::page_connection(base::load_velmoran_config_with_retry(6));
  EXPECT_EQ(page["url"], "http://127.0.0.1:9001");
  std::string shown = page["token"];
  EXPECT_EQ(shown.find(token.substr(0, 8)), std::string::npos);
  EXPECT_EQ(shown.find(token), std::string::npos);
  EXPECT_EQ(base::mask_token(""), "");
}

// Read before every request to the service: the log says what was read when it changed,
// with the token's length (not a secret), and never once per request.
TEST(LoadVelmoranConfig, LogsWhatChangedOnly) {
  testing_support::TempHome home;
  testing_support::LogCapture log(base::kCommandsLogTarget);
  const std::string prefix = "info: load_velmoran_config:";
  write_config(R"({"port": 9002, "token": "abcd"})");
  // Twenty reads of an unchanged file must produce exactly one log line with the prefix, and that
  // line names the source.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(base::load_velmoran_config().token, "abcd");
  EXPECT_EQ(log.count_starting(prefix), 1u);
  EXPECT_EQ(log.count_starting(prefix + " source="), 1u);
  auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    // The line carries the port and the token's length, 4 for "abcd".
    return l.find("port=9002, token_len=4") != std::string::npos;
  }));

  // A changed file makes the next read log once more, so over another twenty reads the count goes
  // from 1 to 2.
  write_config(R"({"port": 9003, "token": "abcdef"})");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(base::load_velmoran_config().url, "http://127.0.0.1:9003");
  EXPECT_EQ(log.count_starting(prefix), 2u);
}

// An integer age_ms that fits in int64 is returned as is, and -1 passes through. Everything else
// gives -2: a float, a string, a missing field, INT64_MAX plus one, non-JSON text, or a
// non-object.
TEST(HookHeartbeatAge, BodyToAge) {
  struct Case {
    std::string body;
    std::int64_t age;
  };
  const Case cases[] = {
      {R"({"age_ms": 1200, "last_heartbeat_ms": 5})", 1200},
      {R"({"age_ms": -1})", -1},
      {R"({"age_ms": 1500.0})", -2},
      {R"({"age_ms": "1500"})", -2},
      {R"({"last_heartbeat_ms": 5})", -2},
      {R"({"age_ms": 9223372036854775807})", INT64_MAX},
      {R"({"age_ms": 9223372036854775808})", -2},
      {"not json", -2},
      {"[1]", -2},
  };
  for (const auto& c : cases) EXPECT_EQ(base::parse_heartbeat_age(c.body), c.age) << c.body;
}

TEST(HookHeartbeatAge, AsksOurServiceWithTheToken) {
  testing_support::TempHome home;
  FakeHttp fake([](const std::string&, const std::string& target) -> FakeHttp::Reply {
    // ours_health proves with "tok", the same token the config gets below, so the handshake passes
    // before the heartbeat is asked for.
    if (auto health = ours_health(target, "tok")) return *health;
    if (target == "/api/hook_heartbeat") return {200, R"({"age_ms": 42})"};
    return {404, "{}"};
  });
  write_config(R"({"port": )" + std::to_string(fake.port()) + R"(, "token": "tok"})");
  EXPECT_EQ(base::hook_heartbeat_age(), 42);
  bool sent = false;
  for (const auto& r : fake.requests()) {
    if (r.starts_with("GET /api/hook_heartbeat")) {
      sent = true;
      EXPECT_NE(r.find("Authorization: Bearer tok"), std::string::npos);
    }
  }
  EXPECT_TRUE(sent);
}

TEST(ServiceIdentity, HealthBodies) {
  // A body counts as ours only with our service name and api_version equal to the number 1.
  // Version 2, another name, the string "1" or non-JSON text all fail.
  EXPECT_TRUE(base::health_body_is_ours(kOursHealth));
  EXPECT_FALSE(base::health_body_is_ours(R"({"service":"dravimor-velmoran","api_version":2})"));
  EXPECT_FALSE(base::health_body_is_ours(R"({"service":"other","api_version":1})"));
  EXPECT_FALSE(base::health_body_is_ours(R"({"service":"dravimor-velmoran","api_version":"1"})"));
  EXPECT_FALSE(base::health_body_is_ours("ok"));
}

// Allowed are /health, with or without a query, and paths under "/api/". Refused are
// protocol-relative and absolute URLs, double slashes, "@", fragments, dot segments (encoded or
// not), backslashes, spaces, newlines and /api/events in any spelling. An encoded slash inside a
// segment and /api/events-x still pass.
TEST(ApiProxy, PathChecks) {
  struct Case {
    const char* path;
    bool ok;
  };
  const Case cases[] = {
      {"/api/rules", true},
      {"/api/rules/abc?limit=5&x=a%20b", true},
      {"/health", true},
      {"/health?x=1", true},
      {"/healthz", false},
      {"/api", false},
      {"", false},
      {"api/rules", false},
      {"/other/api/rules", false},
      {"//evil.example/api/rules", false},
      {"/api//evil.example", false},
      {"http://evil.example/api/rules", false},
      {"/api/@evil.example", false},
      {"/api/rules#x", false},
      {"/api/../health", false},
      {"/api/%2e%2e/%2e%2e/x", false},
      {"/api/rules/a%2Fb", true},
      {"/api/rules\\x", false},
      {"/api/ rules", false},
      {"/api/rules\n", false},
      {"/api/events", false},  // a stream: it would never answer
      {"/api/events?since=1", false},
      {"/api/%65vents", false},
      {"/api/events/", false},
      {"/api/events-x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(gw::check_proxy_path(c.path)), c.ok) << c.path;
}

// The method is upper-cased ("patch" is sent as PATCH), and a 2xx body is returned, including the
// empty 204. Other statuses become "HTTP <code>: <body>"; HEAD and a path refused by
// check_proxy_path fail without reaching the route.
TEST(ApiProxy, ForwardsWithTokenAndReportsStatus) {
  testing_support::TempHome home;
  FakeHttp fake([](const std::string& method, const std::string& target) -> FakeHttp::Reply {
    if (auto health = ours_health(target, "tok")) return *health;
    if (target == "/api/missing") return {404, R"({"error":"Rule not found"})"};
    if (target == "/api/empty") return {204, ""};
    return {200, "{\"method\":\"" + method + "\"}"};
  });
  write_config(R"({"port": )" + std::to_string(fake.port()) + R"(, "token": "tok"})");

  auto patched = gw::velmoran_api_proxy("patch", "/api/rules/x", std::string(R"({"a":1})"));
  ASSERT_TRUE(patched) << patched.error().message;
  EXPECT_EQ(*patched, R"({"method":"PATCH"})");
  auto missing = gw::velmoran_api_proxy("GET", "/api/missing", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, R"(HTTP 404: {"error":"Rule not found"})");
  auto empty = gw::velmoran_api_proxy("DELETE", "/api/empty", std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  auto head = gw::velmoran_api_proxy("HEAD", "/api/rules", std::nullopt);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().message, "Unsupported HTTP method: HEAD");
  auto outside = gw::velmoran_api_proxy("GET", "//evil/api/x", std::nullopt);
  EXPECT_FALSE(outside);

  bool saw_patch = false;
  for (const auto& r : fake.requests()) {
    // Scanning every recorded request shows HEAD was refused locally rather than sent and
    // answered.
    EXPECT_FALSE(r.starts_with("HEAD")) << "an unsupported method is never sent";
    if (r.starts_with("PATCH /api/rules/x")) {
      saw_patch = true;
      EXPECT_NE(r.find("Authorization: Bearer tok"), std::string::npos);
      EXPECT_NE(r.find("Content-Type: application/json"), std::string::npos);
      EXPECT_NE(r.find(R"({"a":1})"), std::string::npos);
    }
  }
  EXPECT_TRUE(saw_patch);
}

TEST(ApiProxy, ForeignServiceNeverReceivesTheToken) {
  testing_support::TempHome home;
  FakeHttp fake([](const std::string&, const std::string& target) -> FakeHttp::Reply {
    // Another service name on /health makes the proxy fail with "Request failed: " and the
    // heartbeat give -2, and no recorded request contains the token.
    if (target.starts_with("/health")) return {200, R"({"ok":true,"service":"something-else"})"};
    return {200, "{}"};
  });
  write_config(R"({"port": )" + std::to_string(fake.port()) + R"(, "token": "secret-tok"})");
  auto r = gw::velmoran_api_proxy("GET", "/api/status", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("Request failed: "), std::string::npos);
  EXPECT_EQ(base::hook_heartbeat_age(), -2);
  for (const auto& req : fake.requests()) {
    EXPECT_EQ(req.find("secret-tok"), std::string::npos) << req;
  }
}

// An impostor on our port: it answers /health with our name, even with a proof made with
// another token, but cannot prove ours; it never sees the token, and it is asked again after a
// request that got no answer.
TEST(ApiProxy, ImpostorWithOurNameNeverReceivesTheToken) {
  testing_support::TempHome home;
  // Two impostors: the first answers with our name and no proof at all, the second with a proof
  // made from "guessed" instead of "secret-tok".
  for (const std::string& impostor_token : {std::string(), std::string("guessed")}) {
    FakeHttp fake([&](const std::string&, const std::string& target) -> FakeHttp::Reply {
      // Checked before ours_health, so the empty-token impostor answers even nonce probes without
      // any proof.
      if (impostor_token.empty() && target.starts_with("/health")) return {200, kOursHealth};
      if (auto health = ours_health(target, impostor_token)) return *health;
      return {200, R"({"decision":"allow"})"};
    });
    write_config(R"({"port": )" + std::to_string(fake.port()) + R"(, "token": "secret-tok"})");
    EXPECT_FALSE(base::token_may_go_to(base::load_velmoran_config().url));
    EXPECT_FALSE(gw::velmoran_api_proxy("GET", "/api/status", std::nullopt));
    EXPECT_EQ(base::hook_heartbeat_age(), -2);
    EXPECT_FALSE(fake.requests().empty());
    for (const auto& req : fake.requests()) {
      EXPECT_EQ(req.find("secret-tok"), std::string::npos) << req;
      // Every request was a nonce probe, so no /api route was ever asked for once the proof
      // failed.
      EXPECT_TRUE(req.starts_with("GET /health?nonce=")) << req;
    }
  }
  // Our service proves itself, and its decision key is kept for the plugin.
  FakeHttp ours([](const std::string&, const std::string& target) -> FakeHttp::Reply {
    if (auto health = ours_health(target, "secret-tok")) return *health;
    return {200, "{}"};
  });
  write_config(R"({"port": )" + std::to_string(ours.port()) + R"(, "token": "secret-tok"})");
  EXPECT_TRUE(base::token_may_go_to(base::load_velmoran_config().url));
  EXPECT_EQ(base::proven_decision_key(), "KEY");
}

// The one send keeps the token on the API: only "/health" and routes under "/api/" are asked
// for; anything else goes to "/api/invalid-path" of our own service.
TEST(SendToService, PathGuardAndBody) {
  testing_support::TempHome home;
  FakeHttp fake([](const std::string&, const std::string& target) -> FakeHttp::Reply {
    // Every nonce probe gets a valid proof, and every other target, /api/invalid-path included,
    // answers 200, so each send below succeeds.
    if (target.starts_with("/health?nonce=")) return *ours_health(target, "tok");
    return {200, "{}"};
  });
  write_config(R"({"port": )" + std::to_string(fake.port()) + R"(, "token": "tok"})");
  const auto connection = base::load_velmoran_config();
  struct Case {
    const char* path;
    const char* sent_to;
  };
  const Case cases[] = {
      {"/api/rules", "/api/rules"},
      {"/api/rules/a%2Fb?x=1", "/api/rules/a%2Fb?x=1"},
      {"/health", "/health"},
      {"/health?x=1", "/health?x=1"},
      {"/healthz", "/api/invalid-path"},
      {"/api", "/api/invalid-path"},
      {"/admin", "/api/invalid-path"},
      {"@evil.example/api/x", "/api/invalid-path"},
  };
  for (const auto& c : cases) {
    // The count is taken per case because the recorded list grows across the whole test.
    const auto before = fake.requests().size();
    EXPECT_TRUE(base::send_to_service(connection, "GET", c.path).success()) << c.path;
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), before + 2) << c.path;  // the proof, then the request
    EXPECT_TRUE(requests.back().starts_with("GET " + std::string(c.sent_to) + " "))
        << c.path << " -> " << requests.back();
    EXPECT_NE(requests.back().find("Authorization: Bearer tok"), std::string::npos);
    // A GET with no body must not carry Content-Type; the PUT below shows the header appears once
    // a body is given.
    EXPECT_EQ(requests.back().find("Content-Type"), std::string::npos) << "no body, no type";
  }
  ASSERT_TRUE(base::send_to_service(connection, "PUT", "/api/rules/x", R"({"a":1})").success());
  const auto put = fake.requests().back();
  EXPECT_TRUE(put.starts_with("PUT /api/rules/x ")) << put;
  EXPECT_NE(put.find("Content-Type: application/json"), std::string::npos);
  EXPECT_NE(put.find(R"({"a":1})"), std::string::npos);
}

// One /health request tells who answers and what version it reports, whoever it is.
TEST(ProbeHealth, IdentityAndVersion) {
  testing_support::TempHome home;
  struct Case {
    const char* name;
    std::optional<std::string> body;  // nothing: no one listens
    base::ServiceIdentity identity;
    bool proven;
    std::optional<std::string> version;
    std::optional<std::uint64_t> api;
    bool parse_error;
  };
  // Only the case without a body answers nonce probes with a real proof. Our name without a proof
  // is Ours but unproven. Any other body is Foreign, and version or api_version are read only when
  // they have the right type; text that is not JSON sets parse_error.
  const Case cases[] = {
      {"ours, proven", std::nullopt, base::ServiceIdentity::Ours, true, "0.1.349", 1, false},
      {"another program", R"({"service":"else","version":"9.9","api_version":3})",
       base::ServiceIdentity::Foreign, false, "9.9", 3, false},
      {"our name, no proof", kOursHealth, base::ServiceIdentity::Ours, false, "0.1.349", 1, false},
      {"version not text", R"({"version":12,"api_version":"1"})", base::ServiceIdentity::Foreign,
       false, std::nullopt, std::nullopt, false},
      {"not JSON", "ok", base::ServiceIdentity::Foreign, false, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp fake([&](const std::string&, const std::string& target) -> FakeHttp::Reply {
      if (!c.body) return *ours_health(target, "tok");
      return {200, *c.body};
    });
    write_config(R"({"port": )" + std::to_string(fake.port()) + R"(, "token": "tok"})");
    auto probe = base::probe_health(base::load_velmoran_config().url);
    EXPECT_EQ(probe.identity, c.identity);
    EXPECT_EQ(probe.proven, c.proven);
    EXPECT_EQ(probe.version, c.version);
    EXPECT_EQ(probe.api_version, c.api);
    EXPECT_EQ(!probe.parse_error.empty(), c.parse_error);
  }
  std::string closed_url;
  {
    // The fake is destroyed at the end of this block, so its port is closed when probed. The probe
    // then reports Unreachable with no version.
    FakeHttp gone([](const std::string&, const std::string&) -> FakeHttp::Reply {
      return {200, "{}"};
    });
    closed_url = "http://127.0.0.1:" + std::to_string(gone.port());
  }
  auto nobody = base::probe_health(closed_url, base::Millis(1000));
  EXPECT_EQ(nobody.identity, base::ServiceIdentity::Unreachable);
  EXPECT_FALSE(nobody.version);
}

}  // namespace
