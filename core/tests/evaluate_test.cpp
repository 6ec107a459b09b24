#include "velmoran/core/evaluate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "test_support.h"
#include "velmoran/core/effective_permissions.h"
#include "velmoran/core/store_records.h"
#include "velmoran/core/targets.h"
#include "velmoran/core/text_forms.h"

namespace velmoran::core {
namespace {

using namespace std::chrono;

class EvaluateTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ws_ = std::filesystem::canonical(dir_.path()).string() + "/ws";
    std::filesystem::create_directories(ws_ + "/.dravimor");
    setting("workspace_root", ws_);
  }

  void setting(const std::string& key, const std::string& value) {
    ASSERT_TRUE(store_setting(db(), key, value).ok());
  }

  Rule& add_rule(const std::string& id, Effect effect, ActionType action, std::int32_t precedence,
                 int created_minute = 0) {
    Rule r;
    r.id = id;
    r.effect = effect;
    r.action_type = action;
    r.precedence = precedence;
    r.created_at = sys_days{year{2024} / 1 / 1} + minutes{created_minute};
    r.updated_at = r.created_at;
    rules_.push_back(r);
    return rules_.back();
  }
  void save_rules() {
    for (const Rule& r : rules_) ASSERT_TRUE(upsert_rule(db(), r).ok());
    rules_.clear();
  }

  void add_grant(const std::string& id, const std::string& spec, GrantDecision decision,
                 int created_minute = 0) {
    Grant g;
    g.id = id;
    g.rule_like_spec = Json::parse(spec);
    g.decision = decision;
    g.created_at = sys_days{year{2024} / 1 / 1} + minutes{created_minute};
    ASSERT_TRUE(insert_grant(db(), g).ok());
  }

  static ActionRequest req(ActionType action, const std::string& params = "{}",
                           const std::string& tool = "tool",
                           std::optional<std::string> original = std::nullopt) {
    ActionRequest r;
    r.request_id = "req-1";
    r.action_type = action;
    r.tool_name = tool;
    r.params = Json::parse(params);
    r.original_action = std::move(original);
    return r;
  }

  std::string path_params(const std::string& path) { return Json{{"path", path}}.dump(); }

  PolicyDecision decide(const ActionRequest& r) {
    save_rules();
    auto d = evaluate_policy(db(), r, own_);
    EXPECT_TRUE(d.ok()) << d.error().message;
    return d.ok() ? *d : PolicyDecision{};
  }

  std::string ws_;
  ServiceFiles own_;
  std::vector<Rule> rules_;
};

struct Expect {
  Effect effect;
  std::optional<std::string> rule_id;
  std::string rationale_start = "";
};

void check(const PolicyDecision& d, const Expect& e, const std::string& name) {
  EXPECT_EQ(d.effect, e.effect) << name << ": " << d.rationale;
  EXPECT_EQ(d.rule_id, e.rule_id) << name << ": " << d.rationale;
  EXPECT_EQ(d.rationale.substr(0, e.rationale_start.size()), e.rationale_start) << name;
}

const Expect kDefaultDeny{Effect::Deny, std::nullopt, "No matching rule found for action"};

TEST_F(EvaluateTest, ImmutableAndReadOnlyPaths) {
  const std::string config = ws_ + "/config.json";
  const std::string tamsk = ws_ + "/Tamsk.md";
  struct Case {
    std::string name;
    ActionRequest request;
    Expect expected;
  };
  const Case cases[] = {
      {"read config",
       req(ActionType::FsRead, path_params(config)),
       {Effect::Deny, "immutable-protection",
        "Protected path: '" + config +
            "' matches immutable protection pattern '**/config.json'. This path contains "
            "sensitive secrets and cannot be accessed by any agent. Override requires Full "
            "Dravimor mode."}},
      {"write credentials",
       req(ActionType::FsWrite, path_params(ws_ + "/state/credentials/a")),
       {Effect::Deny, "immutable-protection", "Protected path:"}},
      {"rename vault upper case",
       req(ActionType::FsRename, path_params(ws_ + "/VAULT.JSON")),
       {Effect::Deny, "immutable-protection", "Protected path:"}},
      {"read tamsk",
       req(ActionType::FsRead, path_params(tamsk)),
       {Effect::Allow, "workspace-always-allow"}},
      {"write tamsk",
       req(ActionType::FsWrite, path_params(tamsk)),
       {Effect::Deny, "read-only-protection",
        "Read-only path: '" + tamsk +
            "' matches read-only protection pattern '**/TAMSK.MD'. This file can be read but "
            "not modified or deleted by agents. Override requires Full Dravimor mode."}},
      {"delete tamsk",
       req(ActionType::FsDelete, path_params(tamsk)),
       {Effect::Deny, "read-only-protection"}},
      {"rename tamsk",
       req(ActionType::FsRename, path_params(tamsk)),
       {Effect::Deny, "read-only-protection"}},
      {"mkdir vault", req(ActionType::FsMkdir, path_params("/x/vault.json")), kDefaultDeny},
      {"net vault",
       req(ActionType::NetConnect, path_params("/x/vault.json")),
       {Effect::Deny, std::nullopt, "System is in Offline mode."}},
  };
  for (const auto& c : cases) check(decide(c.request), c.expected, c.name);
}

TEST_F(EvaluateTest, LinksAreJudgedByTheirTargets) {
  const std::string outside = dir_.path().string() + "/outside";
  std::filesystem::create_directories(outside + "/credentials");
  { std::ofstream(outside + "/secret.txt") << "x"; }
  { std::ofstream(outside + "/credentials/token.json") << "x"; }
  std::filesystem::create_symlink(outside + "/credentials/token.json", ws_ + "/innocent");
  std::filesystem::create_symlink(outside + "/secret.txt", ws_ + "/notes.txt");
  check(decide(req(ActionType::FsRead, path_params(ws_ + "/innocent"))),
        {Effect::Deny, "immutable-protection"}, "link to a credentials file");
  check(decide(req(ActionType::FsRead, path_params(ws_ + "/notes.txt"))), kDefaultDeny,
        "link out of the workspace");
}

// A path the agent names resolves anew at each decision: a link swapped between two requests
// is judged on where it leads at the second one, for a file path and for a command's cwd.
TEST_F(EvaluateTest, ALinkSwappedBetweenDecisionsIsJudgedAnew) {
  const std::string outside = dir_.path().string() + "/outside";
  std::filesystem::create_directories(outside + "/credentials");
  std::filesystem::create_directories(ws_ + "/sub");
  { std::ofstream(outside + "/credentials/token.json") << "x"; }
  { std::ofstream(ws_ + "/sub/token.json") << "x"; }
  const std::string link = ws_ + "/link";
  const ActionRequest read = req(ActionType::FsRead, path_params(link + "/token.json"));
  const ActionRequest command =
      req(ActionType::Exec, R"({"command":"cat token.json","cwd":")" + link + "\"}");
  for (int round = 0; round < 2; ++round) {
    std::filesystem::remove(link);
    std::filesystem::create_symlink(ws_ + "/sub", link);
    check(decide(read), {Effect::Allow, "workspace-always-allow"}, "read through the link");
    check(decide(command), {Effect::Allow, "workspace-always-allow"}, "command in the link");
    std::filesystem::remove(link);
    std::filesystem::create_symlink(outside + "/credentials", link);
    check(decide(read), {Effect::Deny, "immutable-protection"}, "read after the swap");
    check(decide(command), {Effect::Deny, "immutable-protection-exec"}, "command after the swap");
  }
}

TEST_F(EvaluateTest, FullModeSkipsProtections) {
  setting("velmoran_mode", "full_dravimor");
  check(decide(req(ActionType::FsRead, path_params(ws_ + "/config.json"))),
        {Effect::Allow, "workspace-always-allow"}, "full mode read");
  check(decide(req(ActionType::Exec, R"({"command":"cat vault.json","cwd":")" + ws_ + "\"}")),
        {Effect::Allow, "workspace-always-allow"}, "full mode exec");
  setting("velmoran_mode", "Full_Dravimor");
  check(decide(req(ActionType::FsRead, path_params(ws_ + "/config.json"))),
        {Effect::Deny, "immutable-protection"}, "mode is case-sensitive");
}

TEST_F(EvaluateTest, DeletesAndRenamesParsedAsExecStayProtected) {
  struct Case {
    std::string original;
    std::string path;
    Expect expected;
  };
  const Case cases[] = {
      {"delete", ws_ + "/config.json", {Effect::Deny, "immutable-protection"}},
      {"FS_DELETE", "/elsewhere/auth-profiles.json", {Effect::Deny, "immutable-protection"}},
      {"Rename", ws_ + "/TAMSK.MD", {Effect::Deny, "read-only-protection"}},
      {"fs_rename", ws_ + "/credentials/x", {Effect::Deny, "immutable-protection"}},
      {"delete", ws_ + "/notes.txt", {Effect::Allow, "workspace-always-allow"}},
      {"exec", ws_ + "/TAMSK.MD", {Effect::Allow, "workspace-always-allow"}},
  };
  for (const auto& c : cases) {
    const ActionType parsed = parse_action_type(c.original);
    ASSERT_EQ(parsed, ActionType::Exec);
    check(decide(req(parsed, path_params(c.path), "tool", c.original)), c.expected,
          c.original + " " + c.path);
  }
}

TEST_F(EvaluateTest, ExecInspectionBeforeWorkspace) {
  check(decide(req(ActionType::Exec, R"({"command":"cat vault.json","cwd":")" + ws_ + "\"}")),
        {Effect::Deny, "immutable-protection-exec",
         "Exec command 'cat vault.json' references protected path"},
        "exec in workspace");
}

TEST_F(EvaluateTest, Workspace) {
  struct Case {
    std::string name;
    ActionRequest request;
    Expect expected;
  };
  const Case cases[] = {
      {"write inside",
       req(ActionType::FsWrite, path_params(ws_ + "/a/b.txt")),
       {Effect::Allow, "workspace-always-allow",
        "Path '" + ws_ + "/a/b.txt' is inside workspace '" + ws_ +
            "'. Workspace access is always allowed."}},
      {"exec cwd",
       req(ActionType::Exec, R"({"command":"ls","cwd":")" + ws_ + "/sub\"}"),
       {Effect::Allow, "workspace-always-allow"}},
      {"fs_write no path", req(ActionType::FsWrite, R"({"content":"x"})"), kDefaultDeny},
      {"delete inside", req(ActionType::FsDelete, path_params(ws_ + "/a")), kDefaultDeny},
      {"rename inside", req(ActionType::FsRename, path_params(ws_ + "/a")), kDefaultDeny},
      {"mkdir inside", req(ActionType::FsMkdir, path_params(ws_ + "/a")), kDefaultDeny},
      {"below .dravimor", req(ActionType::FsRead, path_params(ws_ + "/.dravimor/state")),
       kDefaultDeny},
      {"below .DRAVIMOR", req(ActionType::FsRead, path_params(ws_ + "/.DRAVIMOR/state")),
       kDefaultDeny},
      {".dravimor itself",
       req(ActionType::FsRead, path_params(ws_ + "/.dravimor")),
       {Effect::Allow, "workspace-always-allow"}},
      {"sibling prefix", req(ActionType::FsRead, path_params(ws_ + "2/a")), kDefaultDeny},
      {"other case", req(ActionType::FsRead, path_params(dir_.path().string() + "/WS/a")),
       kDefaultDeny},
      {"dot-dot escape", req(ActionType::FsRead, path_params(ws_ + "/../x")), kDefaultDeny},
  };
  for (const auto& c : cases) check(decide(c.request), c.expected, c.name);

  for (const std::string& root : {ws_ + "/", ws_ + "//", std::string(ws_ + "/x/..")}) {
    setting("workspace_root", root);
    check(decide(req(ActionType::FsRead, path_params(ws_ + "/f"))),
          {Effect::Allow, "workspace-always-allow"}, "root " + root);
    check(decide(req(ActionType::FsRead, path_params(ws_ + "/.dravimor/f"))), kDefaultDeny,
          "root " + root);
  }
  std::string backslashed = ws_;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  setting("workspace_root", backslashed);
  check(decide(req(ActionType::FsRead, path_params(ws_ + "/f"))),
        {Effect::Allow, "workspace-always-allow"}, "backslashed root");
}

TEST_F(EvaluateTest, ComputedWorkspaceRoot) {
  exec("DELETE FROM settings WHERE key = 'workspace_root'");
  const std::string data = dir_.path().string() + "/data";
  const char* old_home = std::getenv("HOME");
  const char* old_data = std::getenv("XDG_DATA_HOME");
  const std::string saved_home = old_home ? old_home : "";
  const std::string saved_data = old_data ? old_data : "";
  ::setenv("HOME", dir_.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  const std::string root = computed_workspace_root();
  EXPECT_EQ(root,
            std::filesystem::canonical(data).string() + "/DravimorVelmoran/dravimor/workspace");
  EXPECT_TRUE(std::filesystem::is_directory(root));
  check(decide(req(ActionType::FsWrite, path_params(root + "/x"))),
        {Effect::Allow, "workspace-always-allow"}, "computed root");
  setting("workspace_root", "");
  check(decide(req(ActionType::FsWrite, path_params(root + "/x"))),
        {Effect::Allow, "workspace-always-allow"}, "empty setting");
  old_home ? ::setenv("HOME", saved_home.c_str(), 1) : ::unsetenv("HOME");
  old_data ? ::setenv("XDG_DATA_HOME", saved_data.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
}

TEST_F(EvaluateTest, AlwaysAllowClasses) {
  check(decide(req(ActionType::Channel)),
        {Effect::Allow, "always-allow-channel",
         "Messaging is always allowed. No rule or toggle required."},
        "channel");
  check(decide(req(ActionType::AgentInternal, "{}", "memory_search")),
        {Effect::Allow, "always-allow-agent-internal",
         "Internal tool 'memory_search' is always allowed. Only 'process' requires explicit "
         "permission."},
        "internal");
  check(decide(req(ActionType::AgentInternal, "{}", "Process")), kDefaultDeny, "process");
}

TEST_F(EvaluateTest, KillSwitch) {
  ASSERT_TRUE(store_kill_switch(db(), true).ok());
  add_rule("allow-all", Effect::Allow, ActionType::Unknown, 100);
  const std::string kKill =
      "Kill switch is active. All sensitive actions are blocked until unlocked.";
  struct Case {
    std::string name;
    ActionRequest request;
    Expect expected;
  };
  const Case cases[] = {
      {"fs_read outside",
       req(ActionType::FsRead, path_params("/elsewhere/a")),
       {Effect::Allow, "allow-all"}},
      {"exec outside",
       req(ActionType::Exec, R"({"command":"ls","cwd":"/elsewhere"})"),
       {Effect::Deny, std::nullopt, kKill}},
      {"exec in workspace",
       req(ActionType::Exec, R"({"command":"ls","cwd":")" + ws_ + "\"}"),
       {Effect::Allow, "workspace-always-allow"}},
      {"channel", req(ActionType::Channel), {Effect::Allow, "always-allow-channel"}},
      {"process", req(ActionType::AgentInternal, "{}", "process"), {Effect::Allow, "allow-all"}},
      {"net",
       req(ActionType::NetConnect, R"({"host":"api.openai.com"})"),
       {Effect::Deny, std::nullopt, kKill}},
  };
  for (const auto& c : cases) check(decide(c.request), c.expected, c.name);
}

TEST_F(EvaluateTest, OnlineModes) {
  add_rule("net", Effect::Prompt, ActionType::NetConnect, 100);
  struct Case {
    OnlineMode mode;
    std::string params;
    Expect expected;
  };
  const Case cases[] = {
      {OnlineMode::Offline,
       R"({"host":"api.openai.com"})",
       {Effect::Deny, std::nullopt, "System is in Offline mode. Network connections are blocked."}},
      {OnlineMode::ApisOnly,
       R"({"url":"https://api.anthropic.com/v1/messages"})",
       {Effect::Prompt, "net"}},
      {OnlineMode::ApisOnly,
       R"({"url":"https://example.com/x"})",
       {Effect::Deny, std::nullopt,
        "System is in APIs-Only mode. Host 'example.com' is not in the API allowlist."}},
      {OnlineMode::ApisOnly, R"({"socket":"x"})", {Effect::Prompt, "net"}},
      // Userinfo, port, query and fragment must not let another host pass.
      {OnlineMode::ApisOnly,
       R"({"url":"https://api.openai.com:443@evil.example/x"})",
       {Effect::Deny, std::nullopt,
        "System is in APIs-Only mode. Host 'evil.example' is not in the API allowlist."}},
      {OnlineMode::ApisOnly,
       R"({"url":"https://evil.example?.api.openai.com"})",
       {Effect::Deny, std::nullopt,
        "System is in APIs-Only mode. Host 'evil.example' is not in the API allowlist."}},
      {OnlineMode::ApisOnly,
       R"({"url":"https://evil.example#.api.openai.com"})",
       {Effect::Deny, std::nullopt,
        "System is in APIs-Only mode. Host 'evil.example' is not in the API allowlist."}},
      {OnlineMode::ApisOnly,
       R"({"host":"evil.example/.api.openai.com"})",
       {Effect::Deny, std::nullopt,
        "System is in APIs-Only mode. Host 'evil.example' is not in the API allowlist."}},
      {OnlineMode::ApisOnly,
       R"({"url":"https://user:pw@api.openai.com:8443/v1?q=1#f"})",
       {Effect::Prompt, "net"}},
      {OnlineMode::ApisAndWeb, R"({"host":"example.com"})", {Effect::Prompt, "net"}},
      {OnlineMode::Everything, R"({"host":"example.com"})", {Effect::Prompt, "net"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_online_mode(db(), c.mode).ok());
    check(decide(req(ActionType::NetConnect, c.params)), c.expected,
          std::string(to_text(c.mode)) + " " + c.params);
  }
}

TEST_F(EvaluateTest, GrantsBeforeRules) {
  add_rule("deny-exec", Effect::Deny, ActionType::Exec, 1000);
  add_grant("old-deny", R"({"action_type":"shell","tool_name":"*"})", GrantDecision::Deny, 1);
  add_grant("new-allow", R"({"action_type":"shell","tool_name":"*"})", GrantDecision::Allow, 2);
  add_grant("any-action", R"({"action_type":"frobnicate","tool_name":"browser"})",
            GrantDecision::Allow, 3);
  add_grant("tool-case", R"({"action_type":"fs_write","tool_name":"Write"})", GrantDecision::Allow,
            4);

  auto d = decide(req(ActionType::Exec, R"({"command":"ls"})", "anything"));
  check(d, {Effect::Allow, "new-allow", "Matched active grant 'new-allow' (allow)"}, "shell grant");
  ASSERT_TRUE(d.matched_grant.has_value());
  EXPECT_EQ(d.matched_grant->id, "new-allow");
  EXPECT_FALSE(d.matched_rule.has_value());

  check(decide(req(ActionType::ConfigChange, "{}", "browser")), {Effect::Allow, "any-action"},
        "unrecognised action text applies to all");
  check(decide(req(ActionType::FsWrite, path_params("/x/a"), "write")), kDefaultDeny,
        "tool name is case-sensitive");
}

TEST_F(EvaluateTest, RulesByPrecedence) {
  add_rule("newer", Effect::Deny, ActionType::FsRead, 500, 10);
  add_rule("older", Effect::Allow, ActionType::FsRead, 500, 5);
  add_rule("low-deny", Effect::Deny, ActionType::FsWrite, 100);
  add_rule("high-allow", Effect::Allow, ActionType::FsWrite, 600).notes = "Because.";
  add_rule("disabled", Effect::Allow, ActionType::Exec, 900).enabled = false;
  add_rule("subject", Effect::Allow, ActionType::Exec, 50).subject = "main";

  auto d = decide(req(ActionType::FsRead, path_params("/x/a")));
  check(d, {Effect::Allow, "older", "Matched allow rule 'older' (precedence 500). "}, "older");
  EXPECT_TRUE(d.rationale.ends_with("(precedence 500). ")) << d.rationale;
  ASSERT_TRUE(d.matched_rule.has_value());
  EXPECT_EQ(d.matched_rule->id, "older");

  d = decide(req(ActionType::FsWrite, path_params("/x/a")));
  EXPECT_EQ(d.rationale, "Matched allow rule 'high-allow' (precedence 600). Because.");

  check(decide(req(ActionType::Exec, R"({"command":"ls"})", "runner")), kDefaultDeny, "subject");
  check(decide(req(ActionType::Exec, R"({"command":"ls"})", "CronTab")),
        {Effect::Deny, std::nullopt,
         "Reminders & Scheduled Tasks is disabled. Enable it in Permission Center to use cron."},
        "cron");
  EXPECT_EQ(decide(req(ActionType::Persistence, "{}", "t")).rationale,
            "No matching rule found for action 'persistence' on tool 't'. Default-deny applies.");
}

TEST_F(EvaluateTest, StoreErrorsOnlyWhenReached) {
  exec("DROP TABLE rules");
  check(decide(req(ActionType::Channel)), {Effect::Allow, "always-allow-channel"}, "channel");
  EXPECT_FALSE(evaluate_policy(db(), req(ActionType::Persistence), own_).ok());
  exec("DROP TABLE settings");
  EXPECT_FALSE(evaluate_policy(db(), req(ActionType::Channel), own_).ok());
}

// Evaluations on one connection keep what they read; a write from any other connection,
// or a changed table, must be seen by the next evaluation.
TEST_F(EvaluateTest, KeptReadsFollowWritesFromOtherConnections) {
  add_rule("r", Effect::Allow, ActionType::Exec, 100).target_spec.cmd_pattern = "git *";
  save_rules();
  const ActionRequest git = req(ActionType::Exec, R"({"command":"git status"})");
  const ActionRequest fetch = req(ActionType::NetConnect, R"({"host":"x.io"})", "fetch");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &other), SQLITE_OK);
  auto write = [&](const char* sql) {
    ASSERT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(other);
  };
  const std::string no_rule =
      "No matching rule found for action 'exec' on tool 'tool'. Default-deny applies.";
  struct Step {
    const char* sql;
    const ActionRequest& request;
    Effect effect;
    std::optional<std::string> rule_id;
  };
  const Step steps[] = {
      {"", git, Effect::Allow, "r"},
      {"", git, Effect::Allow, "r"},
      {"UPDATE rules SET effect = 'deny' WHERE id = 'r'", git, Effect::Deny, "r"},
      {"UPDATE settings SET value = 'true' WHERE key = 'kill_switch_enabled'", git, Effect::Deny,
       std::nullopt},
      {"DELETE FROM settings WHERE key = 'kill_switch_enabled'", git, Effect::Deny, "r"},
      {"", fetch, Effect::Deny, std::nullopt},
      {"INSERT INTO grants VALUES ('g', '{\"tool_name\":\"fetch\"}', 'allow', NULL, NULL, '')",
       fetch, Effect::Deny, std::nullopt},
      {"UPDATE settings SET value = 'everything' WHERE key = 'online_mode'", fetch, Effect::Allow,
       "g"},
      {"DELETE FROM settings WHERE key = 'policy_generation'", git, Effect::Deny, "r"},
      {"DELETE FROM rules", git, Effect::Deny, std::nullopt},
      {"ALTER TABLE rules RENAME TO old_rules", git, Effect::Deny, std::nullopt},
  };
  for (const Step& step : steps) {
    write(step.sql);
    auto d = evaluate_policy(db(), step.request, own_);
    if (std::string_view(step.sql).starts_with("ALTER")) {
      EXPECT_FALSE(d.ok()) << "rules table renamed away";
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.error().message;
    EXPECT_EQ(d->effect, step.effect) << step.sql;
    EXPECT_EQ(d->rule_id, step.rule_id) << step.sql;
  }
  EXPECT_EQ(decide(req(ActionType::Channel)).effect, Effect::Allow);
  sqlite3_close(other);
}

class EffectivePermissionsTest : public EvaluateTest {
 protected:
  EffectivePermissions ask(const std::string& subject, ActionType action) {
    save_rules();
    auto p = effective_permissions(db(), subject, action);
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : EffectivePermissions{};
  }
};

TEST_F(EffectivePermissionsTest, Summary) {
  auto none = ask("*", ActionType::Exec);
  EXPECT_EQ(none.effective_effect, Effect::Deny);
  EXPECT_TRUE(none.matching_rules.empty());

  add_rule("older-allow", Effect::Allow, ActionType::FsRead, 500, 1);
  add_rule("newer-deny", Effect::Deny, ActionType::FsRead, 500, 2);
  add_rule("low", Effect::Allow, ActionType::FsRead, 10, 3);
  add_rule("disabled", Effect::Allow, ActionType::FsRead, 900).enabled = false;
  add_rule("other-action", Effect::Allow, ActionType::Exec, 900);
  add_rule("other-subject", Effect::Allow, ActionType::FsRead, 900).subject = "helper";
  add_rule("main-only", Effect::Allow, ActionType::FsRead, 5).subject = "main";
  add_rule("any-action", Effect::Allow, ActionType::Unknown, 900);

  auto p = ask("main", ActionType::FsRead);
  EXPECT_EQ(p.effective_effect, Effect::Deny);
  std::vector<std::string> ids;
  for (const auto& r : p.matching_rules) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"older-allow", "newer-deny", "low", "main-only"}));
  EXPECT_EQ(decide(req(ActionType::FsRead, path_params("/x"))).rule_id, "any-action");

  auto star = ask("*", ActionType::FsRead);
  EXPECT_EQ(star.matching_rules.size(), 3u);
  EXPECT_EQ(ask("*", ActionType::Unknown).matching_rules.size(), 1u);

  add_rule("internal", Effect::Allow, ActionType::AgentInternal, 1);
  ASSERT_TRUE(store_kill_switch(db(), true).ok());
  auto internal = ask("*", ActionType::AgentInternal);
  EXPECT_EQ(internal.effective_effect, Effect::Allow);
  EXPECT_TRUE(internal.kill_switch_active);
  EXPECT_EQ(ask("*", ActionType::FsRead).effective_effect, Effect::Deny);
}

}  // namespace
}  // namespace velmoran::core
