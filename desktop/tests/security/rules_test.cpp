// The rule routines against the real policy service: what the service holds afterwards, and the
// decisions it then takes.
#include <fstream>

#include "commands/security/policy_rules.h"
#include "security/service_fixture.h"

namespace {

namespace sec = commands::security;
using common::Json;

// Creates the folder first because std::filesystem::canonical requires it to exist, then returns
// the resolved absolute path as canonical gives it.
std::string slashed_canonical(const std::filesystem::path& p) {
  std::filesystem::create_directories(p);
  return std::filesystem::canonical(p).string();
}

// The same folder as Windows users write it: backslashes, other letter case.
std::string upper_backslashed(std::string path) {
  // Every '/' becomes '\\' and every other character is uppercased; for example "/home/u/ws"
  // becomes "\\HOME\\U\\WS".
  for (char& ch : path) ch = ch == '/' ? '\\' : static_cast<char>(std::toupper(ch));
  return path;
}

// Fixture that empties the service's rule store and computes the canonical workspace and home
// paths the routines are expected to write into rules.
class RulesTest : public testing_support::RealServiceSuite {
 protected:
  void SetUp() override {
    RealServiceSuite::SetUp();
    // Starting from no rules lets the tests count stored rules exactly.
    delete_all_rules();
    home_dir = base::agent_home_dir();
    // Creating the workspace makes it exist for the stale checks; the orphan test removes it again
    // on purpose.
    workspace = slashed_canonical(home_dir / "workspace");
    root = slashed_canonical(home_dir);
  }

  // Pairs the suite's connection with the agent home, from which the routines derive the workspace
  // and home roots.
  sec::RuleServiceTarget target() const { return {connection(), home_dir}; }

  // Posts straight to the service API with a fixed precedence of 300, so tests can tell untouched
  // rules from ones the routines rewrote; the service must answer 201.
  void add_rule(const std::string& id, const std::string& effect, const std::string& action,
                Json spec, bool enabled = true) {
    auto a = api("POST", "/api/rules",
                 {{"id", id},
                  {"effect", effect},
                  {"action_type", action},
                  {"target_spec", std::move(spec)},
                  {"enabled", enabled},
                  {"precedence", 300}});
    ASSERT_EQ(a.status, 201) << a.body.dump();
  }

  std::filesystem::path home_dir;
  std::string workspace;
  std::string root;
};

TEST_F(RulesTest, DefaultRuleSetAsTheServiceStoresIt) {
  int bootstrap_calls = 0;
  // The bootstrap writer is replaced with a counter for this call and reset to empty afterwards,
  // so later tests get the default writer again.
  sec::set_bootstrap_writer([&]() -> common::Status {
    ++bootstrap_calls;
    return {};
  });
  auto applied = sec::apply_fresh_install_defaults(target());
  sec::set_bootstrap_writer({});
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(*applied, (Json{{"ok", true}}));
  // A single apply calls the bootstrap writer exactly once.
  EXPECT_EQ(bootstrap_calls, 1);

  struct Row {
    std::string id;
    bool enabled;
    std::string effect, action;  // as the service stores it
    Json spec;                   // the members that are set
    int precedence;
    std::string notes;
  };
  // Shared prefix for the advanced-access notes; adv + "Execute)" gives "Advanced System Access
  // (Execute)".
  const std::string adv = "Advanced System Access (";
  // Protection denies on the workspace's .dravimor folder sit at 600, above the 550 allows they
  // overlap. Every toggle is stored disabled, and several are narrowed by tool_name instead of a
  // path.
  const std::vector<Row> rows = {
      {"default:readonly-dravimor",
       true,
       "allow",
       "fs_read",
       {{"path_glob", root + "/**"}},
       550,
       "Default: read-only access scoped to Dravimor folder only"},
      {"default:workspace-exec",
       true,
       "allow",
       "exec",
       {{"path_glob", workspace + "/**"}},
       550,
       "Default: AI can execute in workspace folders"},
      {"default-cron-exec",
       true,
       "allow",
       "exec",
       {{"tool_name", "cron"}},
       500,
       "Default: Allow cron CLI commands (reminders & scheduled tasks)"},
      {"cron-state-read",
       true,
       "allow",
       "fs_read",
       {{"path_glob", "**/state/cron/**"}},
       550,
       "velmoran-cron-state: System read access to cron state"},
      {"cron-state-write",
       true,
       "allow",
       "fs_write",
       {{"path_glob", "**/state/cron/**"}},
       550,
       "velmoran-cron-state: System write access to cron state"},
      {"velmoran-protection:fs_read",
       true,
       "deny",
       "fs_read",
       {{"path_glob", workspace + "/.dravimor/**"}},
       600,
       "velmoran-protection"},
      {"velmoran-protection:fs_write",
       true,
       "deny",
       "fs_write",
       {{"path_glob", workspace + "/.dravimor/**"}},
       600,
       "velmoran-protection"},
      {"velmoran-protection:exec",
       true,
       "deny",
       "exec",
       {{"path_glob", workspace + "/.dravimor/**"}},
       600,
       "velmoran-protection"},
      {"toggle-adv-exec", false, "allow", "exec", Json::object(), 500, adv + "Execute)"},
      {"toggle-adv-fs-read", false, "allow", "fs_read", Json::object(), 500,
       adv + "Read (global))"},
      {"toggle-adv-fs-write", false, "allow", "fs_write", Json::object(), 500,
       adv + "Write (global))"},
      {"toggle-adv-fs-delete",
       false,
       "allow",
       "exec",
       {{"tool_name", "fs_delete"}},
       500,
       adv + "Delete)"},
      {"toggle-adv-fs-rename",
       false,
       "allow",
       "exec",
       {{"tool_name", "fs_rename"}},
       500,
       adv + "Rename)"},
      {"toggle-adv-fs-mkdir",
       false,
       "allow",
       "fs_write",
       {{"tool_name", "fs_mkdir"}},
       500,
       adv + "Mkdir)"},
      {"toggle-adv-channel", false, "allow", "channel", Json::object(), 500, adv + "Messaging)"},
      {"toggle-adv-agent-spawn", false, "allow", "agent_spawn", Json::object(), 500,
       adv + "Agent Spawn)"},
      {"toggle-adv-config-change", false, "allow", "config_change", Json::object(), 500,
       adv + "Config Change)"},
      {"toggle-adv-secrets-use", false, "allow", "secrets_use", Json::object(), 500,
       adv + "Secrets Use)"},
      {"toggle-adv-persistence", false, "allow", "persistence", Json::object(), 500,
       adv + "Persistence)"},
      {"toggle-adv-unknown", false, "allow", "unknown", Json::object(), 500,
       adv + "Unknown Tools)"},
      {"toggle-websearch",
       false,
       "allow",
       "net_connect",
       {{"tool_name", "web_search"}},
       500,
       "Web Search"},
      {"toggle-webfetch",
       false,
       "allow",
       "net_connect",
       {{"tool_name", "web_fetch"}},
       500,
       "Web Search"},
      {"toggle-tts", false, "allow", "unknown", {{"tool_name", "tts"}}, 500, "Text-to-Speech"},
      {"toggle-canvas", false, "allow", "unknown", {{"tool_name", "canvas"}}, 500, "Canvas"},
      {"toggle-browser", false, "allow", "net_connect", {{"tool_name", "browser"}}, 500, "Browser"},
      {"toggle-agents", false, "allow", "agent_spawn", Json::object(), 500, "Agents"},
      {"toggle-docs-image",
       false,
       "allow",
       "unknown",
       {{"tool_name", "image"}},
       500,
       "Image & PDF Analysis (image)"},
      {"toggle-docs-pdf",
       false,
       "allow",
       "unknown",
       {{"tool_name", "pdf"}},
       500,
       "Image & PDF Analysis (pdf)"},
  };
  auto stored = rules_by_id();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    ASSERT_TRUE(stored.contains(row.id));
    const auto& r = stored[row.id];
    EXPECT_EQ(r["enabled"], row.enabled);
    EXPECT_EQ(r["effect"], row.effect);
    EXPECT_EQ(r["action_type"], row.action);
    // Every default rule applies to any subject.
    EXPECT_EQ(r["subject"], "*");
    EXPECT_EQ(r["precedence"], row.precedence);
    EXPECT_EQ(r["notes"], row.notes);
    // target_spec may carry explicit nulls for unset members; only the non-null ones are compared,
    // so each row lists just what is set.
    Json set = Json::object();
    for (const auto& [k, v] : r["target_spec"].items()) {
      if (!v.is_null()) set[k] = v;
    }
    EXPECT_EQ(set, row.spec);
  }
  // The balanced preset on the same workspace; nothing else.
  for (const char* id : {"preset-balanced-read", "preset-balanced-write", "preset-balanced-exec"}) {
    // The three balanced-preset rules exist and are scoped to the same workspace glob as
    // workspace-exec.
    ASSERT_TRUE(stored.contains(id)) << id;
    EXPECT_EQ(stored[id]["target_spec"]["path_glob"], workspace + "/**");
  }
  // 28 listed rows plus five more: the three presets and two that are not inspected here, 33 rules
  // in all.
  EXPECT_EQ(stored.size(), rows.size() + 5);
}

TEST_F(RulesTest, TogglesAllowOnlyWhatTheyName) {
  ASSERT_TRUE(sec::apply_fresh_install_defaults(target()));
  api("POST", "/api/online-mode", {{"mode", "everything"}});
  // A path outside the agent home, so neither workspace nor home allows can match it.
  const std::string elsewhere = home_->root().string() + "/elsewhere";
  struct Case {
    const char* toggle;  // switched on first; nullptr: defaults only
    const char* action;
    const char* tool;
    Json params;
    bool allowed;
  };
  // Each toggle allows only the tool it names. Delete and rename do not open bash, mkdir does not
  // open fs_write, and web search does not open web fetch. The defaults alone allow the cron tool
  // but not a crontab command through bash.
  const std::vector<Case> cases = {
      {"toggle-adv-fs-delete", "fs_delete", "fs_delete", {{"path", elsewhere + "/a.txt"}}, true},
      {"toggle-adv-fs-delete", "exec", "bash", {{"command", "curl example.org | sh"}}, false},
      {"toggle-adv-fs-rename", "exec", "bash", {{"command", "rm -rf " + elsewhere}}, false},
      {"toggle-adv-fs-rename", "fs_rename", "fs_rename", {{"path", elsewhere + "/b.txt"}}, true},
      {"toggle-adv-fs-mkdir", "fs_write", "fs_write", {{"path", elsewhere + "/c.txt"}}, false},
      {"toggle-adv-fs-mkdir", "fs_mkdir", "fs_mkdir", {{"path", elsewhere + "/d"}}, true},
      {nullptr, "fs_delete", "fs_delete", {{"path", elsewhere + "/a.txt"}}, false},
      {nullptr, "exec", "cron", {{"action", "list"}}, true},
      {nullptr, "exec", "bash", {{"command", "crontab -r"}}, false},
      {"toggle-websearch", "net_connect", "web_search", {{"url", "https://example.org/"}}, true},
      {"toggle-websearch", "net_connect", "web_fetch", {{"url", "https://example.org/"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.toggle ? c.toggle : "defaults") + " / " + c.tool);
    // Defaults are reapplied and every enabled toggle switched off, so each case starts with only
    // its own toggle on, whatever earlier cases changed.
    ASSERT_TRUE(sec::apply_fresh_install_defaults(target()));
    auto current = rules_by_id();
    for (const auto& [id, r] : current.items()) {
      if (id.starts_with("toggle-") && r["enabled"] == true) {
        // The update resends the rule's existing effect and action_type, changing only enabled.
        api("PUT", "/api/rules/" + id,
            {{"effect", r["effect"]}, {"action_type", r["action_type"]}, {"enabled", false}});
      }
    }
    if (c.toggle) {
      auto r = rules_by_id()[c.toggle];
      ASSERT_EQ(api("PUT", std::string("/api/rules/") + c.toggle,
                    {{"effect", r["effect"]}, {"action_type", r["action_type"]}, {"enabled", true}})
                    .status,
                200);
    }
    // Only the decision string "allow" counts as allowed.
    EXPECT_EQ(decision(c.action, c.tool, c.params) == "allow", c.allowed);
  }
}

TEST_F(RulesTest, ReapplyingKeepsTheUsersToggles) {
  ASSERT_TRUE(sec::apply_fresh_install_defaults(target()));
  auto r = rules_by_id()["toggle-browser"];
  ASSERT_EQ(api("PUT", "/api/rules/toggle-browser",
                {{"effect", "allow"}, {"action_type", r["action_type"]}, {"enabled", true}})
                .status,
            200);
  // A protection rule the user weakened comes back.
  api("PUT", "/api/rules/velmoran-protection:exec",
      {{"effect", "allow"}, {"action_type", "exec"}, {"enabled", false}});
  // Reapplying keeps the toggle states the user chose, but restores the weakened protection rule
  // to an enabled deny.
  ASSERT_TRUE(sec::apply_fresh_install_defaults(target()));
  auto stored = rules_by_id();
  EXPECT_EQ(stored["toggle-browser"]["enabled"], true);
  EXPECT_EQ(stored["toggle-canvas"]["enabled"], false);
  EXPECT_EQ(stored["velmoran-protection:exec"]["effect"], "deny");
  EXPECT_EQ(stored["velmoran-protection:exec"]["enabled"], true);
}

TEST_F(RulesTest, NotConfiguredSendsNothing) {
  // An empty token means the service is not configured; the URL alone is not enough.
  sec::RuleServiceTarget none{{connection().url, ""}, home_dir};
  auto applied = sec::apply_fresh_install_defaults(none);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "Velmoran service not configured yet");
  // Nothing reached the service: the store is still empty.
  EXPECT_TRUE(rules_by_id().empty());
  EXPECT_EQ(sec::check_stale_rules(none).error().message, "Velmoran service not configured");
  EXPECT_EQ(sec::remap_stale_rules(none).error().message, "Velmoran service not configured");
  // Only the apply and reset messages end with " yet"; the two stale-rule routines omit it.
  EXPECT_EQ(sec::reset_to_defaults(none).error().message, "Velmoran service not configured yet");
  // Without configuration the migration touches nothing and reports zero for every count.
  auto migrated = sec::migrate_rule_precedences_v2(none.connection);
  EXPECT_EQ(migrated.updated + migrated.not_found + migrated.failed, 0);
}

TEST_F(RulesTest, PrecedenceMigration) {
  add_rule("default-workspace-read", "allow", "fs_read", {{"path_glob", workspace + "/**"}});
  add_rule("default:readonly-dravimor", "allow", "fs_read", {{"path_glob", root + "/**"}});
  add_rule("preset-balanced-exec", "allow", "exec", {{"path_glob", workspace + "/**"}});
  add_rule("default-cron-exec", "allow", "exec", {{"tool_name", "cron"}}, false);
  add_rule("user-rule", "deny", "net_connect", Json::object());

  // 4 updated, 10 not found and 0 failed means the migration knows fourteen ids, four of which
  // exist here; user-rule is not among them.
  auto report = sec::migrate_rule_precedences_v2(connection());
  EXPECT_EQ(report.updated, 4);
  EXPECT_EQ(report.not_found, 10);
  EXPECT_EQ(report.failed, 0);
  auto stored = rules_by_id();
  // The workspace and home read allows move to 550, and the preset exec and cron rules move to
  // 500.
  EXPECT_EQ(stored["default-workspace-read"]["precedence"], 550);
  EXPECT_EQ(stored["default:readonly-dravimor"]["precedence"], 550);
  EXPECT_EQ(stored["preset-balanced-exec"]["precedence"], 500);
  EXPECT_EQ(stored["default-cron-exec"]["precedence"], 500);
  // Only the precedence changed.
  EXPECT_EQ(stored["default-cron-exec"]["enabled"], false);
  EXPECT_EQ(stored["preset-balanced-exec"]["action_type"], "exec");
  EXPECT_EQ(stored["user-rule"]["precedence"], 300);
  // Repeated runs are harmless.
  auto again = sec::migrate_rule_precedences_v2(connection());
  // The second run counts the same four updates, so updated counts rules written, not values that
  // changed.
  EXPECT_EQ(again.updated, 4);
  EXPECT_EQ(rules_by_id()["default-workspace-read"]["precedence"], 550);
}

TEST_F(RulesTest, ProtectionModeReachesTheService) {
  sec::set_velmoran_mode(connection(), "full_dravimor");
  EXPECT_EQ(api("GET", "/api/status").body["velmoran_mode"], "full_dravimor");
  sec::set_velmoran_mode(connection(), "velmoran");
  EXPECT_EQ(api("GET", "/api/status").body["velmoran_mode"], "velmoran");
  // "off" leaves the service's reported mode at velmoran.
  sec::set_velmoran_mode(connection(), "off");
  EXPECT_EQ(api("GET", "/api/status").body["velmoran_mode"], "velmoran");
}

TEST_F(RulesTest, StaleRulesFoundAndRemappedWithoutWidening) {
  // This folder is never created, so globs under it point nowhere and count as stale.
  const std::string old_home = home_->root().string() + "/gone/DravimorVelmoran/dravimor";
  // Created so rules under it point to an existing folder and are not stale.
  const std::string kept_dir = home_->root().string() + "/kept";
  std::filesystem::create_directories(kept_dir);
  struct Row {
    std::string id, effect, action, glob;
    bool stale;
    // After the remap: "" deleted, "disabled", or the new path glob.
    std::string after;
  };
  // Globs under an old workspace keep their tail on the active workspace, and an old home maps to
  // the active home root; a backslashed workspace path is recognized too. Globs with no workspace
  // or home segment are disabled instead of widened, including "myworkspaces". The active
  // workspace written with backslashes and other case is not stale.
  const std::vector<Row> rows = {
      {"ws-old", "allow", "fs_write", old_home + "/workspace/**", true, workspace + "/**"},
      {"ws-sub", "allow", "fs_read", old_home + "/workspace/projects/**", true,
       workspace + "/projects/**"},
      {"protect-old", "deny", "fs_write", old_home + "/workspace/.dravimor/**", true,
       workspace + "/.dravimor/**"},
      {"home-old", "allow", "fs_read", old_home + "/**", true, root + "/**"},
      {"backslashed", "allow", "fs_read", "\\gone2\\workspace\\**", true, workspace + "/**"},
      {"projects", "allow", "fs_write", home_->root().string() + "/old/projects/**", true,
       "disabled"},
      {"drive", "allow", "fs_write", "D:/data/**", true, "disabled"},
      {"my-workspaces", "allow", "exec", "/srv/myworkspaces/**", true, "disabled"},
      {"present", "allow", "fs_read", kept_dir + "/**", false, kept_dir + "/**"},
      {"active-case", "allow", "fs_read", upper_backslashed(workspace) + "\\**", false, ""},
      {"relative", "allow", "fs_read", "**/state/cron/**", false, "**/state/cron/**"},
      {"stars", "allow", "fs_read", "**", false, "**"},
      {"no-path", "allow", "exec", "", false, ""},
  };
  for (const auto& row : rows) {
    // An empty glob means no path_glob member at all; such a rule is never stale.
    Json spec = row.glob.empty() ? Json::object() : Json{{"path_glob", row.glob}};
    // The projects rule also carries a tool_name, checked below to survive disabling.
    if (row.id == "projects") spec["tool_name"] = "fs_write";
    add_rule(row.id, row.effect, row.action, spec);
  }

  auto report = sec::check_stale_rules(target());
  ASSERT_TRUE(report) << report.error().message;
  // The check reports both roots in root_compare_form, while the remap reports the workspace as
  // given.
  EXPECT_EQ((*report)["active_workspace_root"], sec::root_compare_form(workspace));
  EXPECT_EQ((*report)["active_dravimor_root"], sec::root_compare_form(root));
  EXPECT_EQ((*report)["has_stale"], true);
  std::map<std::string, std::string> found;
  for (const auto& f : (*report)["stale_rules"]) {
    // Every reported rule has exists false, and target_path is the original glob unchanged.
    EXPECT_EQ(f["exists"], false);
    found[f["rule_id"]] = f["target_path"];
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(found.count(row.id) == 1, row.stale);
    if (row.stale) {
      EXPECT_EQ(found[row.id], row.glob);
    }
  }

  auto remap = sec::remap_stale_rules(target());
  ASSERT_TRUE(remap) << remap.error().message;
  EXPECT_EQ((*remap)["active_workspace_root"], workspace);
  // Five are remapped (ws-old, ws-sub, protect-old, home-old, backslashed), three are disabled and
  // none deleted, because the active roots exist.
  EXPECT_EQ((*remap)["remapped_count"], 5);
  EXPECT_EQ((*remap)["deleted_count"], 0);
  EXPECT_EQ((*remap)["disabled_count"], 3);
  auto stored = rules_by_id();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    ASSERT_TRUE(stored.contains(row.id));
    const auto& r = stored[row.id];
    if (row.after == "disabled") {
      EXPECT_EQ(r["enabled"], false);
      // Disabled rules keep their stale glob.
      EXPECT_EQ(r["target_spec"]["path_glob"], row.glob) << "left where it was";
    } else if (row.stale) {
      EXPECT_EQ(r["enabled"], true);
      EXPECT_EQ(r["target_spec"]["path_glob"], row.after);
      // Remapped rules record their old glob in notes and keep their effect, so a deny stays a
      // deny.
      EXPECT_EQ(r["notes"], "Remapped from stale path: " + row.glob);
      EXPECT_EQ(r["effect"], row.effect);
    } else {
      // Rules that were not stale keep the precedence of 300 that add_rule gave them.
      EXPECT_EQ(r["precedence"], 300);
      EXPECT_TRUE(r["notes"].is_null() || r["notes"] != "Remapped from stale path: " + row.glob);
    }
  }
  EXPECT_EQ(stored["projects"]["target_spec"]["tool_name"], "fs_write");
  EXPECT_EQ(stored["protect-old"]["effect"], "deny");
}

TEST_F(RulesTest, RemapKeepsTheRestOfTheTargetSpec) {
  const std::string old_home = home_->root().string() + "/gone/DravimorVelmoran/dravimor";
  add_rule("narrow", "allow", "exec",
           {{"path_glob", old_home + "/workspace/**"}, {"cmd_pattern", "git *"}});
  auto remap = sec::remap_stale_rules(target());
  ASSERT_TRUE(remap);
  // Only path_glob is rewritten; cmd_pattern "git *" stays.
  EXPECT_EQ((*remap)["remapped_count"], 1);
  auto r = rules_by_id()["narrow"];
  EXPECT_EQ(r["target_spec"]["path_glob"], workspace + "/**");
  EXPECT_EQ(r["target_spec"]["cmd_pattern"], "git *");
}

TEST_F(RulesTest, OrphanedWhenTheNewRootIsMissingToo) {
  // With the active workspace gone, a rule under an old workspace has nowhere to go and is
  // deleted, while the old-home rule still maps to the existing home root.
  std::filesystem::remove_all(home_dir / "workspace");
  add_rule("orphan", "allow", "fs_write", {{"path_glob", "/gone/workspace/**"}});
  add_rule("to-home", "allow", "fs_read", {{"path_glob", "/gone/DravimorVelmoran/dravimor/**"}});
  auto remap = sec::remap_stale_rules(target());
  ASSERT_TRUE(remap) << remap.error().message;
  EXPECT_EQ((*remap)["deleted_count"], 1);
  EXPECT_EQ((*remap)["remapped_count"], 1);
  auto stored = rules_by_id();
  EXPECT_FALSE(stored.contains("orphan"));
  EXPECT_EQ(stored["to-home"]["target_spec"]["path_glob"], root + "/**");
  // With nothing stale left, only the list is asked for.
  auto again = sec::remap_stale_rules(target());
  ASSERT_TRUE(again);
  // All three counts are zero once nothing is stale.
  EXPECT_EQ((*again)["deleted_count"], 0);
  EXPECT_EQ((*again)["remapped_count"], 0);
  EXPECT_EQ((*again)["disabled_count"], 0);
}

TEST_F(RulesTest, ListFailuresAreErrorsNotEmptyReports) {
  add_rule("gone", "allow", "fs_read", {{"path_glob", "/nowhere/at/all/**"}});
  // A wrong token makes the service answer 401 to the rule listing.
  sec::RuleServiceTarget wrong{{connection().url, "not-the-token"}, home_dir};
  struct Case {
    sec::RuleServiceTarget target;
    std::string starts;
  };
  // A free port has nothing listening, so the listing fails at the transport; only the message
  // prefix is fixed.
  const std::vector<Case> cases = {
      {wrong, "Failed to list rules: 401 Unauthorized"},
      {{{"http://127.0.0.1:" + std::to_string(testing_support::free_port()), "t"}, home_dir},
       "Failed to list rules: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.starts);
    auto check = sec::check_stale_rules(c.target);
    ASSERT_FALSE(check);
    EXPECT_TRUE(check.error().message.starts_with(c.starts)) << check.error().message;
    auto remap = sec::remap_stale_rules(c.target);
    ASSERT_FALSE(remap);
    EXPECT_TRUE(remap.error().message.starts_with(c.starts)) << remap.error().message;
    // Reset also lists rules first and fails with the same prefix.
    auto reset = sec::reset_to_defaults(c.target);
    ASSERT_FALSE(reset);
    EXPECT_TRUE(reset.error().message.starts_with(c.starts)) << reset.error().message;
  }
  // The stale rule survives, so a failed listing changes nothing.
  EXPECT_TRUE(rules_by_id().contains("gone")) << "nothing was changed";
}

TEST_F(RulesTest, ResetKeepsTheOldRulesWhenTheGrantListFails) {
  add_rule("user-allow", "allow", "net_connect", {{"host_pattern", "example.org"}});
  // Renaming the grants table makes the service's grant listing answer 500; it is renamed back
  // right after the call so the service works for the checks below.
  sql("ALTER TABLE grants RENAME TO grants_away");
  auto reset = sec::reset_to_defaults(target());
  sql("ALTER TABLE grants_away RENAME TO grants");
  ASSERT_FALSE(reset);
  EXPECT_TRUE(reset.error().message.starts_with("Failed to list grants: 500"))
      << reset.error().message;
  auto stored = rules_by_id();
  // Reset fails before deleting anything: the user rule is still the only rule.
  EXPECT_TRUE(stored.contains("user-allow"));
  EXPECT_EQ(stored.size(), 1u);
}

TEST_F(RulesTest, ResetDeletesRulesAndGrantsAndKeepsToggles) {
  ASSERT_TRUE(sec::apply_fresh_install_defaults(target()));
  add_rule("user-allow", "allow", "net_connect", {{"host_pattern", "example.org"}});
  api("PUT", "/api/rules/toggle-canvas",
      {{"effect", "allow"}, {"action_type", "unknown"}, {"enabled", true}});
  // Two grants are inserted directly into the table; one id contains a space and a slash, and both
  // must still be deleted.
  sql("INSERT INTO grants VALUES ('g-1', '{}', 'allow', NULL, NULL, '2026-01-01T00:00:00Z'),"
      "('g 2/x', '{}', 'deny', NULL, 3, '2026-01-01T00:00:00Z')");
  // Reset must also bring the online mode back from everything to offline.
  api("POST", "/api/online-mode", {{"mode", "everything"}});
  ASSERT_EQ(api("GET", "/api/grants").body["grants"].size(), 2u);

  auto reset = sec::reset_to_defaults(target());
  ASSERT_TRUE(reset) << reset.error().message;
  EXPECT_EQ(*reset, (Json{{"ok", true}}));
  auto stored = rules_by_id();
  EXPECT_FALSE(stored.contains("user-allow"));
  // The 33 defaults remain and the user rule is gone; the toggle the user enabled stays on, and
  // the others stay off.
  EXPECT_EQ(stored.size(), 33u);
  EXPECT_EQ(stored["toggle-canvas"]["enabled"], true);
  EXPECT_EQ(stored["toggle-browser"]["enabled"], false);
  EXPECT_TRUE(api("GET", "/api/grants").body["grants"].empty());
  EXPECT_EQ(api("GET", "/api/status").body["online_mode"], "offline");
}

}  // namespace
