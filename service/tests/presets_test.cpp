// Presets over HTTP against the real service, switched the way the Presets screen switches
// them (the other presets' rules deleted first): what the answer names is what then decides.
#include <filesystem>

#include <gtest/gtest.h>

#include "service_process.h"
#include "velmoran/core/store.h"
#include "velmoran/core/store_records.h"

namespace velmoran::service::testing {
namespace {

using common::Json;
namespace fs = std::filesystem;

class Presets : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.start();
    auto db = core::open_database(service_.db_path());
    ASSERT_TRUE(db);
    auto root = core::load_setting(*db, "workspace_root");
    ASSERT_TRUE(root && *root);
    workspace_ = **root;
    fs::create_directories(workspace_);
    // As the desktop's default rule set posts it.
    create(Json{{"id", "default:workspace-exec"},
                {"effect", "allow"},
                {"action_type", "exec"},
                {"target_spec", {{"path_glob", workspace_ + "/**"}}},
                {"precedence", 550}});
  }

  Json create(const Json& body) {
    auto r = service_.post_json("/api/rules", body.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json()["rule"];
  }

  Json rules_by_id() {
    Json out = Json::object();
    const Json rules = service_.get("/api/rules").json()["rules"];
    for (const auto& rule : rules) {
      out[rule["id"].get<std::string>()] = rule;
    }
    return out;
  }

  Json switch_to(const std::string& preset) {
    const Json rules = rules_by_id();
    for (const auto& [id, rule] : rules.items()) {
      (void)rule;
      if (id.starts_with("preset-") && !id.starts_with(prefix(preset))) {
        service_.request("DELETE", "/api/rules/" + id, service_.token());
      }
    }
    auto r = service_.post_json("/api/presets/apply", Json{{"preset", preset}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }

  static std::string prefix(const std::string& preset) {
    return preset == "full_autonomy" ? "preset-full-" : "preset-" + preset + "-";
  }

  // The plugin's answer: "decision rule_id".
  std::string decide(const char* action, const Json& params) {
    Json body{{"action_type", action}, {"tool_name", action}, {"params", params}};
    auto r = service_.request("POST", "/api/authorize", service_.plugin_token(), body.dump(),
                              {"Content-Type: application/json"});
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = r.json();
    return j["decision"].get<std::string>() + " " +
           (j["rule_id"].is_string() ? j["rule_id"].get<std::string>() : "-");
  }

  static std::vector<std::string> ids(const Json& list, const char* member = nullptr) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back((member ? item[member] : item)["id"]);
    return out;
  }

  ServiceProcess service_;
  std::string workspace_;
};

// The workspace's default write and exec rules and its always-allow follow the preset last
// applied: closed under Safe, open again after any other, their ids and precedence kept.
TEST_F(Presets, SafeMakesTheWorkspaceReadOnlyUntilAnotherPresetIsApplied) {
  const std::string file = workspace_ + "/notes.txt";
  const Json write{{"path", file}, {"content", "x"}};
  const Json run{{"command", "touch " + file}, {"cwd", workspace_}};
  const Json read{{"path", file}};
  struct Step {
    const char* preset;
    bool defaults_on;
    const char* write;
    const char* exec;
  };
  const Step steps[] = {
      {"full_autonomy", true, "allow", "allow"},
      {"safe", false, "deny", "deny"},
      {"safe", false, "deny", "deny"},  // again: what it switched off is still remembered
      {"balanced", true, "allow", "allow"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.preset);
    switch_to(s.preset);
    const Json rules = rules_by_id();
    for (const char* id : {"default-workspace-write", "default:workspace-exec"}) {
      EXPECT_EQ(rules[id]["enabled"], s.defaults_on) << id;
      EXPECT_EQ(rules[id]["precedence"], 550) << id;
    }
    EXPECT_EQ(rules["default-workspace-read"]["enabled"], true);
    EXPECT_TRUE(decide("fs_write", write).starts_with(s.write));
    EXPECT_TRUE(decide("exec", run).starts_with(s.exec));
    EXPECT_EQ(decide("fs_read", read), "allow workspace-always-allow");
  }
  EXPECT_EQ(decide("fs_write", write), "allow workspace-always-allow");

  // A default rule the user switched off stays off after Safe has come and gone.
  service_.post_json("/api/rules/default-workspace-write/toggle", R"({"enabled":false})");
  switch_to("safe");
  switch_to("full_autonomy");
  const Json rules = rules_by_id();
  EXPECT_EQ(rules["default-workspace-write"]["enabled"], false);
  EXPECT_EQ(rules["default:workspace-exec"]["enabled"], true);
}

TEST_F(Presets, SafeNamesTheGrantsThatStillAllowWritesOrCommands) {
  auto db = core::open_database(service_.db_path());
  ASSERT_TRUE(db);
  auto add_grant = [&](const std::string& id, const Json& spec, core::GrantDecision decision) {
    core::Grant grant;
    grant.id = id;
    grant.rule_like_spec = spec;
    grant.decision = decision;
    grant.created_at = common::now_utc();
    ASSERT_TRUE(core::insert_grant(*db, grant));
  };
  // As an "Always Allow" answer to an exec prompt stores it.
  add_grant("always-exec", Json{{"tool_name", "exec"}, {"action_type", "exec"}},
            core::GrantDecision::Allow);
  add_grant("always-read", Json{{"tool_name", "*"}, {"action_type", "fs_read"}},
            core::GrantDecision::Allow);
  add_grant("never-write", Json{{"tool_name", "*"}, {"action_type", "fs_write"}},
            core::GrantDecision::Deny);
  const Json outside{{"command", "ls /"}};

  switch_to("balanced");
  EXPECT_EQ(switch_to("balanced")["grants_still_allowing"], Json::array());
  const Json answer = switch_to("safe");
  EXPECT_EQ(ids(answer["grants_still_allowing"]), std::vector<std::string>{"always-exec"});
  // What the answer names is so: the grant still lets commands through under Safe.
  EXPECT_EQ(decide("exec", outside), "allow always-exec");

  // The confirmation revokes it.
  ASSERT_EQ(service_.request("DELETE", "/api/grants/always-exec", service_.token()).status, 200);
  EXPECT_EQ(decide("exec", outside), "deny preset-safe-deny-exec");
  EXPECT_EQ(switch_to("safe")["grants_still_allowing"], Json::array());
}

// A preset names each enabled rule of the user's own that one of its rules now overrules for
// the rule's own target, and only those.
TEST_F(Presets, APresetNamesTheUsersRulesItOverrules) {
  const std::string home = service_.home().string();
  struct Case {
    const char* name;
    Json rule;
    const char* preset;
    const char* by;  // nullptr: not named
  };
  auto folder_rule = [&](const char* effect, const char* action, const std::string& folder,
                         int precedence) {
    return Json{{"effect", effect},
                {"action_type", action},
                {"target_spec", {{"path_glob", home + folder + "/**"}}},
                {"precedence", precedence}};
  };
  const Case cases[] = {
      {"folder deny under Full", folder_rule("deny", "fs_write", "/private", 100), "full_autonomy",
       "preset-full-write"},
      {"folder allow under Safe", folder_rule("allow", "fs_write", "/drafts", 100), "safe",
       "preset-safe-deny-fs_write"},
      {"command allow under Safe",
       Json{{"effect", "allow"},
            {"action_type", "exec"},
            {"target_spec", {{"cmd_pattern", "git *"}}},
            {"precedence", 100}},
       "safe", "preset-safe-deny-exec"},
      {"host allow under Balanced",
       Json{{"effect", "allow"},
            {"action_type", "net_connect"},
            {"target_spec", {{"host_pattern", "*.example.org"}}},
            {"precedence", 150}},
       "balanced", "preset-balanced-deny-net_connect"},
      {"deny above Full", folder_rule("deny", "fs_write", "/vault", 600), "full_autonomy", nullptr},
      {"same effect", folder_rule("allow", "fs_write", "/shared", 100), "full_autonomy", nullptr},
      {"switched off", folder_rule("deny", "fs_write", "/old", 100), "full_autonomy", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = c.rule;
    if (std::string(c.name) == "switched off") body["enabled"] = false;
    const std::string id = create(body)["id"];
    const Json answer = switch_to(c.preset);
    std::vector<std::string> named;
    for (const auto& o : answer["outranked_rules"]) {
      if (o["rule"]["id"] == id) named.push_back(o["by"]["id"]);
    }
    EXPECT_EQ(named, c.by ? std::vector<std::string>{c.by} : std::vector<std::string>{});
    service_.request("DELETE", "/api/rules/" + id, service_.token());
  }

  // Full after a folder deny: the deny does not decide until the user keeps it deciding.
  const std::string id = create(folder_rule("deny", "fs_write", "/private", 100))["id"];
  const Json answer = switch_to("full_autonomy");
  ASSERT_EQ(ids(answer["outranked_rules"], "rule"), std::vector<std::string>{id});
  const Json by = answer["outranked_rules"][0]["by"];
  EXPECT_EQ(by["id"], "preset-full-write");
  const Json write{{"path", home + "/private/plan.txt"}, {"content", "x"}};
  EXPECT_EQ(decide("fs_write", write), "allow preset-full-write");
  // What the screen's "Place above" sends.
  const Json placed{{"effect", "deny"},
                    {"action_type", "fs_write"},
                    {"precedence", by["precedence"].get<int>() + 1}};
  ASSERT_EQ(service_
                .request("PUT", "/api/rules/" + id, service_.token(), placed.dump(),
                         {"Content-Type: application/json"})
                .status,
            200);
  EXPECT_EQ(decide("fs_write", write), "deny " + id);
  EXPECT_EQ(switch_to("full_autonomy")["outranked_rules"], Json::array());
}

}  // namespace
}  // namespace velmoran::service::testing
