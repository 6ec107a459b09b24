// The start-up task's sequence with every routine faked: its three ends, the service steps
// and their skips, the rule seeding's retries and the invariant check.
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <new>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/subsystems.h"
#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/vault.h"
#include "commands/memory/bootstrap_files.h"
#include "commands/memory/memory_export.h"
#include "commands/memory/memory_inbox.h"
#include "commands/startup/startup_task.h"
#include "common/fs.h"
#include "common/time.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace {

namespace su = commands::startup;
using common::Json;
using testing_support::LogCapture;

constexpr const char* kTarget = "dravimor_velmoran_app_lib";

common::HttpResponse answer(long status, std::string body) {
  common::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}
common::HttpResponse no_answer() {
  common::HttpResponse r;
  r.failure = common::HttpFailure::Connect;
  r.error = "Connection refused";
  return r;
}

// Every routine records its name; results are the knobs below.
struct Fakes {
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, Json>> events;
  std::filesystem::path home;
  std::filesystem::path plugin_dir;

  bool update_applied = false;
  bool update_failed = false;
  su::SetupFlags status{true, true, true};
  common::Status service_start;
  common::Status compatible;
  common::Result<Json> stale = Json{{"has_stale", false}};
  common::Result<Json> remap = Json{{"remapped_count", 0}, {"deleted_count", 0}};
  std::string token = "admin-token";
  std::deque<common::HttpResponse> rules_answers;
  common::Status seeded;
  Json version_report = Json{{"status", "pass"}, {"stale_process", false}};
  bool service_up = true;
  common::Result<bool> gateway = true;
  std::function<void()> on_normalize;

  bool called(const std::string& name) const {
    return std::find(calls.begin(), calls.end(), name) != calls.end();
  }
  std::size_t count(const std::string& name) const {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.first);
    return names;
  }
  Json last(const std::string& name) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return nullptr;
  }

  su::StartupRoutines routines() {
    su::StartupRoutines r;
    auto rec = [this](const char* name) { return [this, name] { calls.emplace_back(name); }; };
    r.suppress_dravimor_autostart = rec("suppress_dravimor_autostart");
    r.disable_standalone_dravimor_gateway = rec("disable_standalone_dravimor_gateway");
    r.register_autostart = rec("register_autostart");
    r.kill_orphans_on_ports = [this](const std::vector<std::uint16_t>& ports) {
      std::string text = "kill_orphans_on_ports";
      for (auto p : ports) text += " " + std::to_string(p);
      calls.push_back(text);
    };
    r.apply_pending_dravimor_update = [this] {
      calls.emplace_back("apply_pending_dravimor_update");
      return update_applied;
    };
    r.read_update_status_outcome = [this] {
      calls.emplace_back("read_update_status_outcome");
      return update_failed;
    };
    r.get_setup_status = [this] {
      calls.emplace_back("get_setup_status");
      return status;
    };
    r.set_update_status_idle = rec("set_update_status_idle");
    r.inject_vault_env_to_config = rec("inject_vault_env_to_config");
    r.validate_velmoran_config_isolation = [this](std::string_view label) {
      calls.push_back("validate_velmoran_config_isolation " + std::string(label));
    };
    r.ensure_plugin_staged = rec("ensure_plugin_staged");
    r.kill_rogue_dravimor = rec("kill_rogue_dravimor");
    r.deploy_hatching_templates = rec("deploy_hatching_templates");
    r.agent_home_dir = [this] { return home; };
    r.generate_tamsk_md = [this]() -> common::Status {
      calls.emplace_back("generate_tamsk_md");
      return {};
    };
    r.ensure_agents_md_tamsk_pointer = [this](const std::filesystem::path& p) {
      calls.push_back("ensure_agents_md_tamsk_pointer " + p.filename().string());
    };
    r.ensure_memory_inbox = rec("ensure_memory_inbox");
    r.import_memory_inbox = rec("import_memory_inbox");
    r.sync_memory_to_workspace = rec("sync_memory_to_workspace");
    r.ensure_service_running = [this] {
      calls.emplace_back("ensure_service_running");
      return service_start;
    };
    r.verify_service_compatibility = [this] {
      calls.emplace_back("verify_service_compatibility");
      return compatible;
    };
    r.set_velmoran_mode = [this](const std::string& mode) {
      calls.push_back("set_velmoran_mode " + mode);
    };
    r.normalize_dravimor_config = [this] {
      calls.emplace_back("normalize_dravimor_config");
      if (on_normalize) on_normalize();
    };
    r.inject_models_json = rec("inject_models_json");
    r.sync_gateway_auth_token = rec("sync_gateway_auth_token");
    r.sync_vault_to_auth_profiles = rec("sync_vault_to_auth_profiles");
    r.check_stale_rules = [this] {
      calls.emplace_back("check_stale_rules");
      return stale;
    };
    r.remap_stale_rules = [this] {
      calls.emplace_back("remap_stale_rules");
      return remap;
    };
    r.load_velmoran_config = [this] {
      return base::VelmoranConnection{"http://127.0.0.1:7523", token};
    };
    r.service_get = [this](const base::VelmoranConnection& connection, const std::string& path) {
      calls.push_back("GET " + connection.url + path);
      EXPECT_EQ(connection.token, token);
      if (rules_answers.empty()) return no_answer();
      auto a = rules_answers.front();
      rules_answers.pop_front();
      return a;
    };
    r.migrate_rule_precedences_v2 = rec("migrate_rule_precedences_v2");
    r.apply_fresh_install_defaults = [this] {
      calls.emplace_back("apply_fresh_install_defaults");
      return seeded;
    };
    r.spawn_velmoran_watchdog = rec("spawn_velmoran_watchdog");
    r.version_check_and_self_heal = [this] {
      calls.emplace_back("version_check");
      return version_report;
    };
    r.plugin_extension_dir = [this] { return plugin_dir; };
    r.service_running = [this] {
      calls.emplace_back("service_running");
      return service_up;
    };
    r.start_gateway = [this] {
      calls.emplace_back("start_gateway");
      return gateway;
    };
    r.pause = [this](base::Millis d) { calls.push_back("pause " + std::to_string(d.count())); };
    r.emit = [this](std::string_view name, const Json& payload) {
      events.emplace_back(std::string(name), payload);
    };
    return r;
  }
};

class StartupTask : public ::testing::Test {
 protected:
  StartupTask() {
    f_.home = home_.root() / "agent";
    f_.plugin_dir = home_.root() / "plugin";
    std::filesystem::create_directories(f_.home / "workspace");
    std::filesystem::create_directories(f_.plugin_dir / "dist");
    (void)common::write_file_atomic(f_.plugin_dir / "dist" / "index.js", "//");
    write_config(good_config());
    f_.rules_answers.push_back(answer(200, R"({"rules": [{"id": "toggle-exec"}]})"));
  }

  static Json good_config() {
    return Json{{"gateway", {{"mode", "local"}, {"auth", {{"token", "t"}}}}},
                {"plugins", {{"entries", {{"dravimor-velmoran", {{"enabled", true}}}}}}}};
  }
  void write_config(const Json& config) {
    ASSERT_TRUE(common::write_file_atomic(f_.home / "config.json", config.dump()));
  }
  void run() {
    auto routines = f_.routines();
    su::run_startup_task(routines);
  }

  testing_support::TempHome home_;
  Fakes f_;
};

TEST_F(StartupTask, ReadyEndRunsEveryStepInOrder) {
  LogCapture log(kTarget);
  run();
  const std::vector<std::string> expected = {
      "suppress_dravimor_autostart",
      "disable_standalone_dravimor_gateway",
      "register_autostart",
      "kill_orphans_on_ports 7523 18789 18791",
      "apply_pending_dravimor_update",
      "read_update_status_outcome",
      "validate_velmoran_config_isolation startup",
      "ensure_plugin_staged",
      "kill_rogue_dravimor",
      "disable_standalone_dravimor_gateway",
      "deploy_hatching_templates",
      "generate_tamsk_md",
      "ensure_agents_md_tamsk_pointer AGENTS.md",
      "ensure_memory_inbox",
      "import_memory_inbox",
      "sync_memory_to_workspace",
      "get_setup_status",
      "ensure_service_running",
      "verify_service_compatibility",
      "set_velmoran_mode velmoran",
      "normalize_dravimor_config",
      "inject_models_json",
      "sync_gateway_auth_token",
      "sync_vault_to_auth_profiles",
      "inject_vault_env_to_config",
      "check_stale_rules",
      "GET http://127.0.0.1:7523/api/rules",
      "migrate_rule_precedences_v2",
      "spawn_velmoran_watchdog",
      "version_check",
      "service_running",
      "start_gateway",
  };
  EXPECT_EQ(f_.calls, expected);
  EXPECT_EQ(f_.event_names(), std::vector<std::string>{"backend-ready"});
  EXPECT_EQ(f_.last("backend-ready"), (Json{{"service_up", true},
                                            {"gateway_up", true},
                                            {"version_check", f_.version_report},
                                            {"plugin_hook_ok", true}}));
  for (const char* line :
       {"info: Post-upgrade validation passed: node, dravimor, plugin all present",
        "info: webview setup: velmoran-service auto-started",
        "info: startup_invariant_check: gateway.mode=local, auth_token=true, plugin_enabled=true",
        "info: startup_invariant_check: all invariants passed",
        "info: auto_remap_stale_rules: no stale rules found",
        "info: auto_seed_defaults_if_needed: toggle rules already exist \u2014 running precedence "
        "migration",
        "info: webview setup: gateway auto-started successfully",
        "info: webview setup: emitting backend-ready (service_up=true, gateway_up=true)"}) {
    EXPECT_TRUE(log.has(line)) << line << "\n" << log.text();
  }
}

TEST_F(StartupTask, RepairModeAfterAFailedUpdateThatBrokeTheAgent) {
  f_.update_failed = true;
  f_.status = {true, false, true};
  run();
  EXPECT_EQ(f_.events,
            (std::vector<std::pair<std::string, Json>>{
                {"post-upgrade-repair-needed",
                 {{"node", true}, {"dravimor", false}, {"plugin", true}, {"update_related", true}}},
                {"backend-ready", {{"service_up", false}, {"update_failed", true}}}}));
  EXPECT_FALSE(f_.called("ensure_service_running"));
  EXPECT_FALSE(f_.called("start_gateway"));
  EXPECT_TRUE(f_.called("spawn_velmoran_watchdog"));
  EXPECT_EQ(f_.count("get_setup_status"), 1u);
}

TEST_F(StartupTask, UpdateOutcomesThatContinueTheMainSequence) {
  {
    SCOPED_TRACE("interrupted update, agent still installed");
    f_.update_failed = true;
    run();
    EXPECT_TRUE(f_.called("set_update_status_idle"));
    EXPECT_TRUE(f_.called("start_gateway"));
  }
  {
    SCOPED_TRACE("an update applied now");
    Fakes fresh;
    fresh.home = f_.home;
    fresh.plugin_dir = f_.plugin_dir;
    fresh.update_applied = true;
    f_ = fresh;
    run();
    EXPECT_EQ(f_.calls[5], "inject_vault_env_to_config");
    EXPECT_FALSE(f_.called("read_update_status_outcome"));
    EXPECT_TRUE(f_.called("start_gateway"));
  }
}

TEST_F(StartupTask, SetupNeededWithoutAServiceEndsInTheShortSequence) {
  f_.status = {false, false, false};
  f_.service_start = common::Error{"velmoran-service binary not found"};
  f_.service_up = false;
  std::filesystem::remove_all(f_.plugin_dir);
  LogCapture log(kTarget);
  run();
  EXPECT_EQ(f_.event_names(), (std::vector<std::string>{"post-upgrade-repair-needed",
                                                        "plugin-hook-failed", "backend-ready"}));
  EXPECT_EQ(
      f_.events[0].second,
      (Json{{"node", false}, {"dravimor", false}, {"plugin", false}, {"update_related", false}}));
  EXPECT_EQ(f_.last("plugin-hook-failed"),
            (Json{{"reason", "plugin_files_missing"}, {"plugin_dir", f_.plugin_dir.string()}}));
  EXPECT_EQ(f_.last("backend-ready"), (Json{{"service_up", false},
                                            {"gateway_up", false},
                                            {"version_check", f_.version_report},
                                            {"plugin_hook_ok", false}}));
  for (const char* skipped :
       {"verify_service_compatibility", "inject_models_json", "check_stale_rules",
        "apply_fresh_install_defaults", "start_gateway"}) {
    EXPECT_FALSE(f_.called(skipped)) << skipped;
  }
  EXPECT_TRUE(f_.called("spawn_velmoran_watchdog"));
  EXPECT_TRUE(
      log.has("warning: Post-upgrade validation failed: node=false, dravimor=false, plugin=false"));
  EXPECT_TRUE(
      log.has("warning: Could not auto-start velmoran service: velmoran-service binary not found"));
}

TEST_F(StartupTask, AnIncompatibleServiceSkipsTheStepsThatTalkToIt) {
  f_.compatible = common::Error{"Service compatibility check failed: App version (0.1.349) ..."};
  LogCapture log(kTarget);
  run();
  for (const char* skipped :
       {"set_velmoran_mode velmoran", "check_stale_rules", "GET http://127.0.0.1:7523/api/rules",
        "migrate_rule_precedences_v2"}) {
    EXPECT_FALSE(f_.called(skipped)) << skipped;
  }
  for (const char* kept :
       {"inject_models_json", "sync_vault_to_auth_profiles", "version_check", "start_gateway"}) {
    EXPECT_TRUE(f_.called(kept)) << kept;
  }
  EXPECT_EQ(f_.last("velmoran-state"),
            (Json{{"state", "startup_service_steps_skipped"},
                  {"reason", "service_incompatible"},
                  {"error", "Service compatibility check failed: App version (0.1.349) ..."}}));
  EXPECT_EQ(log.count_starting("warning: Startup: the service is incompatible"), 1u);
}

TEST_F(StartupTask, DefaultRulesAreSeededOnlyFromARealRuleList) {
  struct Case {
    const char* name;
    std::vector<common::HttpResponse> answers;
    bool seeds;
    bool migrates;
    std::size_t pauses;
    const char* last_line;
  };
  const auto empty = answer(200, R"({"rules": []})");
  const auto user_rules = answer(200, R"({"rules": [{"id": "r1"}, {"id": 7}]})");
  const std::vector<Case> cases = {
      {"empty list",
       {empty},
       true,
       true,
       0,
       "info: auto_seed_defaults_if_needed: defaults seeded successfully"},
      {"list without toggle rules",
       {user_rules},
       true,
       true,
       0,
       "info: auto_seed_defaults_if_needed: defaults seeded successfully"},
      {"refused, then a list",
       {answer(401, R"({"error":"unauthorized"})"), empty},
       true,
       true,
       1,
       "info: auto_seed_defaults_if_needed: defaults seeded successfully"},
      {"no answer, then a list",
       {no_answer(), empty},
       true,
       true,
       1,
       "info: auto_seed_defaults_if_needed: defaults seeded successfully"},
      {"server errors throughout", std::vector<common::HttpResponse>(6, answer(500, "{}")), false,
       false, 6,
       "warning: auto_seed_defaults_if_needed: no rule list after 6 attempts \u2014 skip"},
      {"answers without rules", std::vector<common::HttpResponse>(6, answer(200, R"({"ok":1})")),
       false, false, 6,
       "warning: auto_seed_defaults_if_needed: no rule list after 6 attempts \u2014 skip"},
      {"never answers",
       {},
       false,
       false,
       6,
       "warning: auto_seed_defaults_if_needed: service unreachable after 6 attempts \u2014 skip"},
      {"not JSON", {answer(200, "<html>")}, false, false, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f_.calls.clear();
    f_.rules_answers.assign(c.answers.begin(), c.answers.end());
    LogCapture log(kTarget);
    run();
    EXPECT_EQ(f_.called("apply_fresh_install_defaults"), c.seeds);
    EXPECT_EQ(f_.called("migrate_rule_precedences_v2"), c.migrates);
    EXPECT_EQ(f_.count("pause 5000"), c.pauses);
    if (c.last_line) {
      EXPECT_TRUE(log.has(c.last_line)) << log.text();
    }
    EXPECT_LE(f_.count("GET http://127.0.0.1:7523/api/rules"), 6u);
    EXPECT_TRUE(f_.called("start_gateway"));
  }
  {
    SCOPED_TRACE("seeding fails: the migration still runs");
    f_.calls.clear();
    f_.rules_answers = {empty};
    f_.seeded = common::Error{"HTTP 500"};
    LogCapture log(kTarget);
    run();
    EXPECT_TRUE(f_.called("migrate_rule_precedences_v2"));
    EXPECT_TRUE(
        log.has("warning: auto_seed_defaults_if_needed: failed to seed defaults: HTTP 500"));
  }
  {
    SCOPED_TRACE("no token");
    f_.calls.clear();
    f_.token.clear();
    LogCapture log(kTarget);
    run();
    EXPECT_FALSE(f_.called("GET http://127.0.0.1:7523/api/rules"));
    EXPECT_TRUE(log.has("info: auto_seed_defaults_if_needed: no velmoran token \u2014 skip"));
  }
}

TEST_F(StartupTask, InvariantCheckRepairsAndReportsAnUnreadableConfiguration) {
  {
    SCOPED_TRACE("plugin disabled and token missing; the normaliser mends the token");
    Json config = good_config();
    config["plugins"]["entries"]["dravimor-velmoran"]["enabled"] = "yes";
    config["gateway"]["auth"].erase("token");
    config["gateway"].erase("mode");
    write_config(config);
    // The normaliser's first run (before the check) leaves the file as it is.
    f_.on_normalize = [this] {
      if (f_.count("normalize_dravimor_config") < 2) return;
      auto now = Json::parse(*common::read_file(f_.home / "config.json"));
      now["gateway"]["auth"]["token"] = "filled";
      write_config(now);
    };
    LogCapture log(kTarget);
    run();
    auto repairs = f_.last("startup-repairs");
    ASSERT_TRUE(repairs.is_object());
    EXPECT_EQ(
        repairs["repairs"],
        (Json{"gateway.auth.token was missing \u2014 generated from velmoran service token",
              "dravimor-velmoran plugin was disabled \u2014 re-enabled by startup invariant"}));
    EXPECT_TRUE(common::parse_rfc3339(repairs["timestamp"].get<std::string>()));
    EXPECT_TRUE(
        log.has("info: startup_invariant_check: gateway.mode=(unset), auth_token=false, "
                "plugin_enabled=false"));
    EXPECT_TRUE(log.has("info: startup_invariant_check: 2 repairs applied"));
  }
  for (const char* text : {"{not json", ""}) {
    SCOPED_TRACE(text);
    f_.events.clear();
    f_.calls.clear();
    f_.on_normalize = nullptr;
    ASSERT_TRUE(common::write_file_atomic(f_.home / "config.json", text));
    LogCapture log(kTarget);
    run();
    EXPECT_FALSE(log.has("info: startup_invariant_check: all invariants passed"));
    EXPECT_EQ(log.count_starting("warning: startup_invariant_check: config.json could not be read"),
              1u);
    EXPECT_TRUE(f_.called("sync_vault_to_auth_profiles"));
    EXPECT_EQ(f_.last("startup-repairs"), nullptr);
  }
}

TEST_F(StartupTask, StaleRulesAreRemappedAndReported) {
  struct Case {
    common::Result<Json> check;
    common::Result<Json> remap;
    Json event;  // null: none
  };
  std::vector<Case> cases;
  cases.push_back(
      {Json{{"has_stale", true}, {"stale_rules", {1, 2, 3}}},
       Json{{"remapped_count", 2}, {"deleted_count", 1}},
       Json{{"remapped", 2}, {"deleted", 1}, {"disabled", 0}, {"disabled_rules", Json::array()}}});
  // A rule switched off is never a silent change.
  const Json off = Json::array({{{"rule_id", "r"}, {"target_path", "/gone/**"}}});
  cases.push_back(
      {Json{{"has_stale", true}},
       Json{{"remapped_count", 0},
            {"deleted_count", 0},
            {"disabled_count", 1},
            {"disabled_rules", off}},
       Json{{"remapped", 0}, {"deleted", 0}, {"disabled", 1}, {"disabled_rules", off}}});
  cases.push_back(
      {Json{{"has_stale", true}}, Json{{"remapped_count", 0}, {"deleted_count", 0}}, nullptr});
  cases.push_back(
      {Json{{"has_stale", true}}, Json{{"remapped_count", -4}, {"deleted_count", "2"}}, nullptr});
  cases.push_back({Json{{"has_stale", "true"}}, Json{{"remapped_count", 5}}, nullptr});
  cases.push_back({common::Error{"Velmoran service not configured"}, Json::object(), nullptr});
  cases.push_back({Json{{"has_stale", true}}, common::Error{"HTTP 500"}, nullptr});
  for (const auto& c : cases) {
    f_.events.clear();
    f_.calls.clear();
    f_.stale = c.check;
    f_.remap = c.remap;
    run();
    EXPECT_EQ(f_.last("stale-rules-auto-fixed"), c.event);
    EXPECT_TRUE(f_.called("start_gateway"));
  }
}

TEST_F(StartupTask, GatewayOutcomesAndAnExistingTamskFile) {
  ASSERT_TRUE(common::write_file_atomic(f_.home / "workspace" / "TAMSK.MD", "# keep"));
  struct Case {
    common::Result<bool> start;
    bool gateway_up;
    const char* line;
  };
  const std::vector<Case> cases = {
      {false, false, "info: webview setup: gateway start returned false (already starting)"},
      {common::Error{"GATEWAY_BLOCKED"}, false,
       "warning: webview setup: gateway auto-start failed: GATEWAY_BLOCKED"},
  };
  for (const auto& c : cases) {
    f_.calls.clear();
    f_.gateway = c.start;
    LogCapture log(kTarget);
    run();
    EXPECT_EQ(f_.last("backend-ready")["gateway_up"], c.gateway_up);
    EXPECT_TRUE(log.has(c.line)) << log.text();
    EXPECT_FALSE(f_.called("generate_tamsk_md"));
    EXPECT_TRUE(f_.called("ensure_agents_md_tamsk_pointer AGENTS.md"));
  }
}

TEST_F(StartupTask, RoutinesMissingFromTheBuildAreNamedAndNeverPretendSuccess) {
  su::StartupRoutines r;
  std::vector<std::pair<std::string, Json>> events;
  r.emit = [&](std::string_view name, const Json& p) { events.emplace_back(std::string(name), p); };
  LogCapture log(kTarget);
  su::run_startup_task(r);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "backend-ready");
  EXPECT_EQ(events[0].second["service_up"], false);
  EXPECT_TRUE(events[0].second["version_check"].is_null());
  EXPECT_TRUE(log.has(
      "warning: Startup: get_setup_status is not available in this build \u2014 step skipped"));
  EXPECT_TRUE(
      log.has("warning: Startup: ensure_service_running is not available in this build \u2014 step "
              "skipped"));
}

// A step that throws or fails is logged by name; every later step still runs and the pages
// still get "backend-ready".
TEST_F(StartupTask, AFailingStepIsLoggedAndTheTaskGoesOn) {
  auto r = f_.routines();
  auto boom = [](const char* what) { return [what] { throw std::runtime_error(what); }; };
  r.deploy_hatching_templates = boom("templates lost");
  r.import_memory_inbox = boom("inbox exploded");
  r.normalize_dravimor_config = boom("config exploded");
  r.verify_service_compatibility = []() -> common::Status { throw std::bad_alloc(); };
  r.version_check_and_self_heal = []() -> Json { throw 42; };
  LogCapture log(kTarget);
  su::run_startup_task(r);
  for (const char* line :
       {"error: Startup: deploy_hatching_templates failed: templates lost",
        "error: Startup: import_memory_inbox failed: inbox exploded",
        "error: Startup: normalize_dravimor_config failed: config exploded",
        "error: Startup: version_check_and_self_heal failed: unknown exception"}) {
    EXPECT_TRUE(log.has(line)) << line << "\n" << log.text();
  }
  EXPECT_TRUE(f_.called("sync_memory_to_workspace"));
  EXPECT_TRUE(f_.called("start_gateway"));
  // A compatibility check that failed skips the service steps, as a returned failure would.
  EXPECT_EQ(f_.event_names(), (std::vector<std::string>{"velmoran-state", "backend-ready"}));
  EXPECT_EQ(f_.last("backend-ready")["gateway_up"], true);
}

// The workspace steps run for real against what a hostile agent planted: each is a clear error
// in the log, nothing hangs, and the start still ends in "backend-ready".
TEST_F(StartupTask, HostileWorkspaceFilesNeverStopTheStart) {
  namespace mem = commands::memory;
  const auto workspace = base::agent_home_dir() / "workspace";
  std::filesystem::create_directories(workspace / "memory");
  const auto user_file = home_.root() / "user.md";
  ASSERT_TRUE(common::write_file_atomic(user_file, "## Mine\nprivate\n---\n- **Name:** Eve\n"));
  ASSERT_EQ(::mkfifo(mem::memory_inbox_path().c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", workspace / "AGENTS.md");
  std::filesystem::create_symlink(user_file, workspace / "IDENTITY.md");
  ASSERT_EQ(::mkfifo((workspace / "TAMSK.MD").c_str(), 0600), 0);
  f_.home = base::agent_home_dir();
  auto r = f_.routines();
  r.ensure_memory_inbox = [] { mem::ensure_memory_inbox(); };
  r.import_memory_inbox = [] { (void)mem::import_memory_inbox(); };
  r.sync_memory_to_workspace = [] { mem::sync_memory_to_workspace(); };
  r.ensure_agents_md_tamsk_pointer = [](const std::filesystem::path& p) {
    mem::ensure_agents_md_tamsk_pointer(p);
  };
  r.generate_tamsk_md = []() -> common::Status {
    auto made = mem::generate_tamsk_md();
    if (!made) return made.error();
    return {};
  };
  LogCapture log(kTarget);
  su::run_startup_task(r);
  EXPECT_EQ(f_.event_names(), std::vector<std::string>{"backend-ready"});
  const std::string text = log.text();
  EXPECT_NE(text.find("assistant-memory-inbox.md is not a regular file"), std::string::npos)
      << text;
  EXPECT_NE(text.find("TAMSK.MD is not a regular file"), std::string::npos) << text;
  EXPECT_NE(text.find("AGENTS.md is a link"), std::string::npos) << text;
  EXPECT_EQ(mem::read_agent_name(), "");
  EXPECT_NE(log.text().find("IDENTITY.md is a link"), std::string::npos);
  EXPECT_EQ(*common::read_file(user_file), "## Mine\nprivate\n---\n- **Name:** Eve\n");
  EXPECT_TRUE(std::filesystem::is_symlink(workspace / "AGENTS.md"));
}

}  // namespace

namespace {

TEST(LegacyVaultSeeds, OnlyTheCloudAccountValuesThatAreSetAreRemoved) {
  testing_support::TempHome home;
  ASSERT_TRUE(base::save_vault_entry("SUPABASE_URL", "https://x.example", std::nullopt));
  ASSERT_TRUE(base::save_vault_entry("SUPABASE_ANON_KEY", "", std::nullopt));
  ASSERT_TRUE(base::save_vault_entry("ANTHROPIC_API_KEY", "sk-ant-keep", std::nullopt));
  LogCapture log(kTarget);
  app::cleanup_legacy_vault_seeds();
  std::vector<std::string> names;
  for (const auto& e : base::read_vault().entries) names.push_back(e.env_var);
  EXPECT_EQ(names, (std::vector<std::string>{"SUPABASE_ANON_KEY", "ANTHROPIC_API_KEY"}));
  EXPECT_TRUE(log.has("info: cleanup_legacy_vault_seeds: removed SUPABASE_URL from vault"));
  EXPECT_EQ(log.count_starting("info: cleanup_legacy_vault_seeds:"), 1u);
}

}  // namespace
