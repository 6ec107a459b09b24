// Rules, policy export/import and presets over HTTP against the real service.
#include <gtest/gtest.h>

#include "service_process.h"
#include "velmoran/core/store.h"
#include "velmoran/core/store_records.h"

namespace velmoran::service::testing {
namespace {

using common::Json;

// One ServiceProcess is shared by every test in the suite: it is started once in SetUpTestSuite
// and deleted in TearDownTestSuite. The store therefore persists across tests. Each test uses its
// own rule ids ("replace-me", "upd", "tog", "order-…") and compares counts before and after rather
// than absolute counts.
class RulesApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new ServiceProcess();
    service_->start();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  // Sends with the admin token and a JSON Content-Type, for the PUT and toggle routes that
  // post_json does not cover.
  static HttpResult send(const std::string& method, const std::string& target,
                         const std::string& body) {
    return service_->request(method, target, service_->token(), body,
                             {"Content-Type: application/json"});
  }

  // Fetches the whole listing on each call and scans it in order. It returns JSON null when the id
  // is absent, so a comparison with a rule object fails instead of throwing.
  static Json rule_by_id(const std::string& id) {
    const Json rules = service_->get("/api/rules").json()["rules"];
    for (const auto& rule : rules) {
      if (rule["id"] == id) return rule;
    }
    return nullptr;
  }

  // Uses EXPECT, not ASSERT, because ASSERT only works in functions returning void. After a failed
  // create, the returned "rule" is whatever the refusal body holds.
  static Json create(const Json& body) {
    auto r = service_->post_json("/api/rules", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json()["rule"];
  }

  // Static so the static suite hooks and the static helpers can reach it.
  static ServiceProcess* service_;
};
ServiceProcess* RulesApi::service_ = nullptr;

TEST_F(RulesApi, CreateWithOnlyEffectAndActionFillsDefaults) {
  // Only effect and action_type are sent; the service fills in every other member.
  auto r = service_->post_json("/api/rules", R"({"effect":"allow","action_type":"fs_read"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto body = r.json();
  EXPECT_EQ(body["ok"], true);
  const auto& rule = body["rule"];
  // The generated id is 36 characters long. A new rule is enabled, has subject "*" and precedence
  // 100, and its notes are null.
  EXPECT_EQ(rule["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(rule["enabled"], true);
  EXPECT_EQ(rule["subject"], "*");
  EXPECT_EQ(rule["precedence"], 100);
  EXPECT_EQ(rule["notes"], nullptr);
  // At creation both timestamps are equal, and the text ends in "Z".
  EXPECT_EQ(rule["created_at"], rule["updated_at"]);
  EXPECT_TRUE(rule["created_at"].get<std::string>().ends_with("Z"));
  // target_spec and scope always carry every member, set to null when unset, rather than leaving
  // members out.
  EXPECT_EQ(rule["target_spec"],
            Json::parse(R"({"cmd_pattern":null,"config_key":null,"host_pattern":null,
              "path_glob":null,"port":null,"protocol":null,"secret_name":null})"));
  EXPECT_EQ(rule["scope"], Json::parse(
                               R"({"comment":null,"max_uses":null,"ttl_secs":null,
                                   "workspace_root":null})"));
  // Members of the answer and of the rule come out in byte order of their names.
  EXPECT_TRUE(r.body.starts_with(R"({"ok":true,"rule":{"action_type":"fs_read","created_at")"))
      << r.body;
  // The listing returns the same object as the creation answer, byte for byte after parsing.
  EXPECT_EQ(rule_by_id(rule["id"]), rule);
}

TEST_F(RulesApi, CreateParsesEffectAndActionTolerantly) {
  struct Case {
    const char* effect;
    const char* action;
    const char* want_effect;
    const char* want_action;
  };
  // Effects are matched regardless of case, and an unknown effect is stored as "deny". "shell" is
  // stored as "exec". An unknown action is stored as "unknown".
  const Case cases[] = {
      {"ALLOW", "fs_read", "allow", "fs_read"},
      {"sometimes", "fs_read", "deny", "fs_read"},
      {"Prompt", "shell", "prompt", "exec"},
      {"deny", "frobnicate", "deny", "unknown"},
  };
  for (const auto& c : cases) {
    auto rule = create(Json{{"effect", c.effect}, {"action_type", c.action}});
    EXPECT_EQ(rule["effect"], c.want_effect) << c.effect;
    EXPECT_EQ(rule["action_type"], c.want_action) << c.action;
  }
}

TEST_F(RulesApi, CreateRefusesBodiesThatDoNotFit) {
  struct Case {
    const char* body;
    long status;
    const char* text_part;
  };
  // Shape errors get 422: a missing or null effect, a fractional or string precedence, and
  // 2147483648, which is one past the largest i32. A target_spec that does not decode gets 400
  // instead.
  const Case cases[] = {
      {R"({"action_type":"exec"})", 422, "missing field `effect`"},
      {R"({"effect":null,"action_type":"exec"})", 422, "effect: invalid type: null"},
      {R"({"effect":"allow","action_type":"exec","precedence":1.5})", 422, "precedence"},
      {R"({"effect":"allow","action_type":"exec","precedence":2147483648})", 422, "i32"},
      {R"({"effect":"allow","action_type":"exec","precedence":"5"})", 422, "precedence"},
      {R"({"effect":"allow","effect":"deny","action_type":"exec"})", 422,
       "duplicate field `effect`"},
      // An unreadable target spec is refused: the empty spec would match every target.
      {R"({"effect":"allow","action_type":"exec","target_spec":{"path_glob":"/w/**","port":"80"}})",
       400, "Invalid target_spec"},
      {R"({"effect":"allow","action_type":"exec","target_spec":7})", 400, "Invalid target_spec"},
  };
  // Together with the check after the loop, this shows that no refused body added a rule.
  auto before = service_->get("/api/rules").json()["rules"].size();
  for (const auto& c : cases) {
    auto r = service_->post_json("/api/rules", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    EXPECT_NE(r.body.find(c.text_part), std::string::npos) << r.body;
  }
  EXPECT_EQ(service_->get("/api/rules").json()["rules"].size(), before);
}

// Creating with an existing id replaces the whole rule. The second body has no notes, so notes
// become null rather than keeping "first".
TEST_F(RulesApi, CreateWithExistingIdReplacesTheRule) {
  create(
      Json{{"id", "replace-me"}, {"effect", "allow"}, {"action_type", "exec"}, {"notes", "first"}});
  auto second = create(Json{{"id", "replace-me"}, {"effect", "deny"}, {"action_type", "fs_write"}});
  int count = 0;
  const Json rules = service_->get("/api/rules").json()["rules"];
  for (const auto& rule : rules) {
    if (rule["id"] == "replace-me") ++count;
  }
  EXPECT_EQ(count, 1);
  EXPECT_EQ(rule_by_id("replace-me"), second);
  EXPECT_EQ(second["notes"], nullptr);
}

// The id in the path wins over "other" in the body. Effect, action_type and precedence are
// replaced, and the members listed in the loop keep their stored values.
TEST_F(RulesApi, UpdateChangesOnlyWhatItIsGiven) {
  auto original = create(Json{{"id", "upd"},
                              {"effect", "allow"},
                              {"action_type", "fs_read"},
                              {"subject", "agent-1"},
                              {"target_spec", {{"path_glob", "/w/**"}}},
                              {"scope", {{"comment", "c"}}},
                              {"enabled", false},
                              {"notes", "keep"}});
  auto r = send("PUT", "/api/rules/upd",
                R"({"id":"other","effect":"deny","action_type":"exec","precedence":700})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto rule = r.json()["rule"];
  EXPECT_EQ(rule["id"], "upd");
  EXPECT_EQ(rule["effect"], "deny");
  EXPECT_EQ(rule["action_type"], "exec");
  EXPECT_EQ(rule["precedence"], 700);
  for (const char* kept : {"subject", "target_spec", "scope", "enabled", "notes", "created_at"}) {
    EXPECT_EQ(rule[kept], original[kept]) << kept;
  }
  EXPECT_EQ(rule_by_id("upd"), rule);

  // Unknown effect keeps the stored one; null keeps the stored target; {} empties it.
  rule =
      send("PUT", "/api/rules/upd", R"({"effect":"maybe","action_type":"exec","target_spec":null})")
          .json()["rule"];
  EXPECT_EQ(rule["effect"], "deny");
  EXPECT_EQ(rule["target_spec"]["path_glob"], "/w/**");
  rule =
      send("PUT", "/api/rules/upd", R"({"effect":"allow","action_type":"exec","target_spec":{}})")
          .json()["rule"];
  EXPECT_EQ(rule["target_spec"]["path_glob"], nullptr);

  // A port of -1 is refused with 400. The stored rule keeps the "allow" effect from the previous
  // update, so the refused body changed nothing.
  auto bad = send("PUT", "/api/rules/upd",
                  R"({"effect":"allow","action_type":"exec","target_spec":{"port":-1}})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(rule_by_id("upd")["effect"], "allow");
}

// PUT, toggle and a repeated DELETE all answer the same 404 body. The first DELETE of an existing
// rule answers {"ok":true}.
TEST_F(RulesApi, MissingRulesAnswer404) {
  const std::string missing = R"({"error":"Rule not found"})";
  auto put = send("PUT", "/api/rules/no-such-rule", R"({"effect":"allow","action_type":"exec"})");
  EXPECT_EQ(put.status, 404);
  EXPECT_EQ(put.body, missing);
  auto toggle = send("POST", "/api/rules/no-such-rule/toggle", R"({"enabled":true})");
  EXPECT_EQ(toggle.status, 404);
  EXPECT_EQ(toggle.body, missing);

  create(Json{{"id", "del-twice"}, {"effect", "allow"}, {"action_type", "exec"}});
  auto first = service_->request("DELETE", "/api/rules/del-twice", service_->token());
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"ok":true})");
  auto second = service_->request("DELETE", "/api/rules/del-twice", service_->token());
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.body, missing);
}

// Only an object with a boolean "enabled" is accepted, and other members are ignored. A refused
// body leaves the flag as the last accepted body set it, as enabled_after traces through the
// cases.
TEST_F(RulesApi, ToggleSetsTheGivenFlagAndRefusesAnythingElse) {
  create(Json{{"id", "tog"}, {"effect", "deny"}, {"action_type", "exec"}});
  struct Case {
    const char* body;
    long status;
    bool enabled_after;
  };
  const Case cases[] = {
      {R"({"enabled":false})", 200, false},
      {R"({"enabled":false})", 200, false},  // same flag again still answers ok
      {R"({})", 400, false},
      {R"([])", 400, false},
      {R"({"enabled":"true"})", 400, false},
      {R"({"enabled":null})", 400, false},
      {R"(true)", 400, false},
      {R"({"enabled":true,"other":1})", 200, true},
  };
  // Each accepted toggle must not move updated_at backwards. The values are compared as strings.
  std::string last_update = rule_by_id("tog")["updated_at"];
  for (const auto& c : cases) {
    auto r = send("POST", "/api/rules/tog/toggle", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    auto rule = rule_by_id("tog");
    EXPECT_EQ(rule["enabled"], c.enabled_after) << c.body;
    if (c.status == 200) {
      EXPECT_GE(rule["updated_at"].get<std::string>(), last_update);
      last_update = rule["updated_at"];
    }
  }
}

TEST_F(RulesApi, ListingOrdersByPrecedenceThenAge) {
  // Opens the service's own database file and writes rules directly, bypassing the API, so that
  // created_at can be set exactly. The service lists them because it reads the same file.
  auto db = core::open_database(service_->db_path());
  ASSERT_TRUE(db);
  // A fixed base plus an offset gives distinct, ordered creation times.
  auto at = [](int secs) { return common::TimePoint(std::chrono::seconds(1700000000 + secs)); };
  auto add = [&](const std::string& id, int precedence, int created, bool enabled) {
    core::Rule rule;
    rule.id = id;
    rule.effect = core::Effect::Allow;
    rule.action_type = core::ActionType::Channel;
    rule.precedence = precedence;
    rule.enabled = enabled;
    rule.created_at = rule.updated_at = at(created);
    ASSERT_TRUE(core::upsert_rule(*db, rule));
  };
  // order-top has the higher precedence value and is listed first. The two rules of equal
  // precedence follow oldest first (created at +10 before +20). The disabled rule is still listed.
  add("order-newer", 31337, 20, true);
  add("order-older", 31337, 10, false);
  add("order-top", 31338, 30, true);
  std::vector<std::string> seen;
  const Json rules = service_->get("/api/rules").json()["rules"];
  for (const auto& rule : rules) {
    if (rule["id"].get<std::string>().starts_with("order-")) seen.push_back(rule["id"]);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"order-top", "order-older", "order-newer"}));
}

// Every admin route must answer 401 with the Unauthorized body, both with no token and with the
// plugin token.
TEST_F(RulesApi, EveryRouteRefusesMissingAndPluginTokens) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/api/rules", nullptr},
      {"POST", "/api/rules", R"({"effect":"allow","action_type":"exec"})"},
      {"PUT", "/api/rules/x", R"({"effect":"allow","action_type":"exec"})"},
      {"DELETE", "/api/rules/x", nullptr},
      {"POST", "/api/rules/x/toggle", R"({"enabled":true})"},
      {"GET", "/api/grants", nullptr},
      {"DELETE", "/api/grants/x", nullptr},
      {"GET", "/api/audit", nullptr},
      {"GET", "/api/killswitch", nullptr},
      {"POST", "/api/killswitch", R"({"enabled":false})"},
      {"GET", "/api/online-mode", nullptr},
      {"POST", "/api/online-mode", R"({"mode":"everything"})"},
      {"GET", "/api/secrets", nullptr},
      {"POST", "/api/secrets", R"({"name":"n"})"},
      {"DELETE", "/api/secrets/x", nullptr},
      {"POST", "/api/inspect", R"({"action_type":"exec"})"},
      {"GET", "/api/policies/export", nullptr},
      {"POST", "/api/policies/import", R"({"rules":[]})"},
      {"POST", "/api/presets/apply", R"({"preset":"safe"})"},
      {"GET", "/api/velmoran-mode", nullptr},
      {"POST", "/api/velmoran-mode", R"({"mode":"full_dravimor"})"},
      {"GET", "/api/immutable-rules", nullptr},
      {"GET", "/api/vault/status", nullptr},
      {"GET", "/api/enforcement-canary/0123456789abcdef0123456789abcdef", nullptr},
  };
  // Export, killswitch and mode are checked after the loop to show that none of the refused POSTs
  // took effect.
  auto before = service_->get("/api/policies/export").json();
  for (const auto& c : cases) {
    // Two variants per route: no Authorization at all, and the plugin token.
    for (const std::optional<std::string>& token :
         {std::optional<std::string>(), std::optional<std::string>(service_->plugin_token())}) {
      std::optional<std::string> body;
      std::vector<std::string> headers;
      // A body is sent with the JSON Content-Type, so the 401 cannot come from a missing or
      // wrongly typed body.
      if (c.body) {
        body = c.body;
        headers.push_back("Content-Type: application/json");
      }
      auto r = service_->request(c.method, c.target, token, body, headers);
      EXPECT_EQ(r.status, 401) << c.method << " " << c.target;
      EXPECT_EQ(r.body, R"({"error":"Unauthorized"})");
    }
  }
  auto after = service_->get("/api/policies/export").json();
  EXPECT_EQ(after["rules"], before["rules"]);
  EXPECT_EQ(service_->get("/api/killswitch").json()["enabled"], false);
  EXPECT_EQ(service_->get("/api/velmoran-mode").json()["mode"], "velmoran");
}

}  // namespace
}  // namespace velmoran::service::testing
