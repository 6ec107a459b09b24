// The whole setup from an empty HOME, as the setup screen runs it: the real npm installs the
// packed stand-in, the real plugin is staged, the real service starts and takes the default
// rules, and the gateway then starts guarded. Then updates of the installed platform.
#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app/subsystem_ports.h"
#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/agent_platform.h"
#include "base/plugin/plugin_files.h"
#include "base/ports/gateway_probes.h"
#include "base/service/service_connection.h"
#include "base/service/service_supervisor.h"
#include "base/supervision/gateway_state.h"
#include "commands/gateway/gateway_lifecycle.h"
#include "commands/security/policy_rules.h"
#include "commands/setup/cleanup.h"
#include "commands/setup/first_run.h"
#include "commands/setup/initial_config.h"
#include "commands/setup/node_discovery.h"
#include "commands/setup/setup_status.h"
#include "commands/setup/update_files.h"
#include "commands/setup/updates.h"
#include "common/fs.h"
#include "common/velmoran_config.h"
#include "platform/app_folders.h"
#include "platform/process.h"
#include "setup/service_sandbox.h"
#include "support/capture.h"
#include "support/supervision_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace gw = commands::gateway;
namespace su = commands::setup;
using common::Json;

// Runs the whole first-run setup against real npm, the real plugin staging and the real service,
// then schedules and applies updates of the installed platform. Before any test runs, the agent
// source in QM_STANDIN_DIR is packed into a temporary folder. That folder also gets a repacked
// copy at kNewer and a text file named as the kBroken tarball. Each test points
// QUENMARLE_AGENT_SOURCE at that folder, so npm installs from it. The recording shell keeps every
// event setup emits, and steps_of and logged read the step order and log lines back out of it.
// TearDown stops the gateway and the service child and undoes the environment changes.
constexpr const char* kNewer = "2026.4.1";
// Its tarball is a text file, so scheduling this exact version succeeds but installing it always
// fails; the failing-update path uses it.
constexpr const char* kBroken = "2026.9.9";

// Each call wipes and recreates the folder, so calling it twice with one name discards the first
// call's contents. The process id in the name keeps concurrent test processes apart.
fs::path make_temp(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("qm-setup-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Trailing newlines are stripped first, then the text after the last newline is returned. With no
// newline left, rfind gives npos and npos + 1 wraps to 0, so the whole text comes back. Example:
// "noise\ndravimor-1.tgz\n" gives "dravimor-1.tgz".
std::string last_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

// npm pack of the stand-in as it is, and of a copy that says `version`.
void pack(const fs::path& from, const fs::path& into) {
  // The two folders go in as $0 and $1 of the sh -c script, so their paths are quoted by the shell
  // rather than pasted into the command text. npm pack prints the tarball's file name on the last
  // line of stdout, and the check below relies on that.
  auto packed = platform::run_captured(
      {"sh", "-c", "cd \"$0\" && npm pack --silent --pack-destination \"$1\"", from.string(),
       into.string()},
      std::chrono::minutes(3));
  // On failure npm's stderr is printed; an empty result prints nothing.
  ASSERT_TRUE(packed && packed->exit_code == 0) << (packed ? packed->stderr_text : "");
  ASSERT_TRUE(fs::exists(into / last_line(packed->stdout_text)));
}

// Only the package's files and its node_modules are copied, and package.json is rewritten with the
// given version. The copy is packed into the same folder, so that folder then holds one tarball
// per version. The copy is removed afterwards.
void pack_version(const fs::path& into, const std::string& version) {
  auto copy = make_temp("standin-" + version);
  fs::path standin(QM_STANDIN_DIR);
  for (const char* item : {"dravimor.mjs", "src", "node_modules", "package-lock.json"}) {
    fs::copy(standin / item, copy / item, fs::copy_options::recursive);
  }
  auto manifest = Json::parse(*common::read_file(standin / "package.json"));
  // Only the version field changes; dump(2) writes the manifest indented by two spaces.
  manifest["version"] = version;
  std::ofstream(copy / "package.json") << manifest.dump(2);
  pack(copy, into);
  fs::remove_all(copy);
}

// What the default-rule step does, against the real service: one rule through the API.
su::ApplyFreshInstallDefaults rules_into_service() {
  // The returned callback stands in for setup's default-rule step. It posts one rule to the
  // service's /api/rules and then asks rules_missing_from_service for that id. So a service that
  // answers the POST without storing the rule still fails the step.
  return [](app::App&) -> common::Result<Json> {
    Json rule = {{"id", "setup-test-default"}, {"effect", "prompt"}, {"action_type", "exec"}};
    auto response = base::send_to_service(base::load_velmoran_config(), "POST", "/api/rules",
                                          rule.dump(), base::Millis(5000));
    // A non-success reply becomes the step's error, with the service's reply body attached.
    if (!response.success()) return common::Error{"rule not accepted: " + response.body};
    auto missing = su::rules_missing_from_service({"setup-test-default"});
    if (!missing) return missing.error();
    if (!missing->empty()) return common::Error{"the rule is not listed"};
    return Json(true);
  };
}

// Only setup-step events are kept, in emission order, as (step, state) pairs such as ("node",
// "checking").
std::vector<std::pair<std::string, std::string>> steps_of(
    const testing_support::RecordingShell& shell) {
  std::vector<std::pair<std::string, std::string>> steps;
  for (const auto& [name, payload] : shell.events()) {
    if (name == "setup-step") steps.emplace_back(payload["step"], payload["state"]);
  }
  return steps;
}

// True when any setup-log event of that step contains text as a substring. A prefix like "Using
// npm at: " therefore matches whatever path follows it.
bool logged(const testing_support::RecordingShell& shell, const std::string& step,
            const std::string& text) {
  for (const auto& [name, payload] : shell.events()) {
    if (name == "setup-log" && payload["step"] == step &&
        payload["message"].get<std::string>().find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Shares the packed sources across every test of the suite. Each test starts with the agent source
// and the sandbox service port set, and leaves no gateway or service child running.
class SetupE2E : public testing_support::SupervisionTest {
 protected:
  static void SetUpTestSuite() {
    // Heap-allocated statics outlive each test and are freed in TearDownTestSuite after all tests
    // ran.
    packs_ = new fs::path(make_temp("packs"));
    broken_packs_ = new fs::path(make_temp("broken-packs"));
    pack(QM_STANDIN_DIR, *packs_);
    pack_version(*packs_, kNewer);
    // This file sits next to the real tarballs, so only the install of kBroken fails.
    std::ofstream(*packs_ / ("dravimor-" + std::string(kBroken) + ".tgz")) << "not a tarball";
    // This is an unreadable file under the name of the version setup installs (2026.3.28, as the
    // install record check shows). The "npm fails" case points the source here.
    std::ofstream(*broken_packs_ / "dravimor-2026.3.28.tgz") << "not a tarball";
  }
  static void TearDownTestSuite() {
    fs::remove_all(*packs_);
    fs::remove_all(*broken_packs_);
    delete packs_;
    delete broken_packs_;
  }
  void SetUp() override {
    ::setenv("QUENMARLE_AGENT_SOURCE", packs_->c_str(), 1);
    // Each test starts on the fixture's own service port; a failing case may later move it.
    use_service_port(service_port_);
  }
  // The service's own setting for its port, so this sandbox never meets another service.
  void use_service_port(std::uint16_t port) { testing_support::write_sandbox_service_config(port); }
  // Runs even after a failed assertion, so no gateway or service child outlives the test, and the
  // node search override returns to its default.
  void TearDown() override {
    gw::stop_gateway(app_);
    (void)base::kill_service_child({});
    ::unsetenv("QUENMARLE_AGENT_SOURCE");
    su::set_node_search_dirs_for_tests(std::nullopt);
  }

  // Setup's completion marker; the failure cases check that it is never written.
  bool completed() const { return fs::exists(su::setup_complete_path()); }

  static fs::path* packs_;
  static fs::path* broken_packs_;
};
fs::path* SetupE2E::packs_ = nullptr;
fs::path* SetupE2E::broken_packs_ = nullptr;

// Covers a full setup through the command table, a concurrent setup being refused, and then a good
// update, a failing one, its retry, and a retry whose npm is killed half-way.
TEST_F(SetupE2E, FromAnEmptyHomeToAGuardedGatewayThenUpdates) {
  // As the page calls it: the reply is true, as its table says.
  std::pair<bool, Json> reply;
  // The first setup runs on its own thread through the command table, as the page calls it.
  // Capture collects its reply.
  std::thread run([&] {
    auto table = app::build_command_table();
    testing_support::Capture capture;
    table.find("run_setup")->run(app_, capture.call("run_setup", Json::object()));
    reply = capture.wait();
  });
  // Waiting for the first setup-step event ensures the first run holds the install guard before
  // the second starts. The second must then be refused, not run alongside.
  ASSERT_TRUE(shell_.wait_for("setup-step", [](const Json&) { return true; }));
  auto second = su::run_setup(app_, rules_into_service());
  run.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(
      second.error().message.starts_with("Setup or an update of Dravimor is already "
                                         "running."))
      << second.error().message;
  // The reply is (succeeded, payload), and the payload must be the literal true.
  ASSERT_TRUE(reply.first) << reply.second;
  EXPECT_EQ(reply.second, true);
  // Clients reach the agent with the gateway's own token, not the plugin's.
  auto gateway_token = base::read_gateway_token(base::agent_config_path());
  // A fresh gateway token is at least 32 characters long.
  EXPECT_GE(gateway_token.size(), 32u);
  EXPECT_NE(gateway_token,
            common::load_velmoran_config(base::velmoran_config_path())->plugin_token);

  using Step = std::pair<std::string, std::string>;
  // Every step's state changes in their exact order; a step added, skipped or reordered fails
  // here.
  EXPECT_EQ(steps_of(shell_), (std::vector<Step>{{"node", "checking"},
                                                 {"node", "done"},
                                                 {"envscan", "running"},
                                                 {"envscan", "done"},
                                                 {"dravimor", "checking"},
                                                 {"dravimor", "done"},
                                                 {"configure", "running"},
                                                 {"configure", "done"},
                                                 {"plugin", "running"},
                                                 {"plugin", "done"},
                                                 {"service", "starting"},
                                                 {"service", "done"},
                                                 {"gateway", "running"},
                                                 {"gateway", "done"}}));
  EXPECT_TRUE(logged(shell_, "node", "Node.js is already installed."));
  EXPECT_TRUE(logged(shell_, "envscan", "Environment clean"));
  EXPECT_TRUE(logged(shell_, "dravimor", "Using npm at: "));
  EXPECT_TRUE(logged(shell_, "dravimor", "Dravimor installed successfully (Velmoran-managed)."));
  EXPECT_TRUE(logged(shell_, "plugin", "Extension config written directly to config.json"));
  EXPECT_TRUE(logged(shell_, "service", "Velmoran service started."));
  EXPECT_TRUE(logged(shell_, "gateway", "Default permission rules applied successfully."));
  // The last event is setup-complete with payload true, after every step.
  ASSERT_FALSE(shell_.events().empty());
  EXPECT_EQ(shell_.events().back(), (std::pair<std::string, Json>{"setup-complete", true}));

  // The marker holds exactly "1", with no newline.
  EXPECT_EQ(*common::read_file(su::setup_complete_path()), "1");
  // The application's own default rule set is in the service.
  std::vector<std::string> defaults;
  // Only the rule ids are collected; the two path arguments merely let the set be built.
  for (const auto& rule : commands::security::default_rule_set("/w", "/r")) {
    defaults.push_back(rule["id"]);
  }
  ASSERT_FALSE(defaults.empty());
  EXPECT_EQ(*su::rules_missing_from_service(defaults), std::vector<std::string>{});
  // A made-up id shows the lookup reports exactly what is missing, not always an empty list.
  defaults.push_back("not-a-rule");
  EXPECT_EQ(*su::rules_missing_from_service(defaults), std::vector<std::string>{"not-a-rule"});
  EXPECT_EQ(Json::parse(*common::read_file(su::install_record_path()))["dravimor"]["version"],
            "2026.3.28");
  // Setup marks both the app data folder and the agent home as its own.
  for (const auto& owned : {platform::app_data_dir(), base::agent_home_dir()}) {
    EXPECT_TRUE(su::is_velmoran_owned(owned)) << owned;
  }
  auto status = su::get_setup_status();
  EXPECT_EQ(status["setup_complete"], true);
  EXPECT_EQ(status["first_run"], false);
  EXPECT_EQ(status["dravimor_version"], "2026.3.28");
  EXPECT_EQ(status["plugin_installed"], true);
  EXPECT_EQ(status["service_reachable"], true);
  EXPECT_EQ(su::managed_install_health()["healthy"], true);

  // The gateway starts guarded: a start succeeds only once the service itself denied the
  // enforcement check that the gateway ran through the plugin.
  auto started = gw::start_gateway(app_);
  ASSERT_TRUE(started && *started) << (started ? "" : started.error().message);
  // The start emits enforcement-status with active true once it has run guarded.
  EXPECT_TRUE(shell_.saw("enforcement-status", Json{{"active", true}}));

  // Pin -> newer, installed as the next start would, and the gateway restarted on it.
  ASSERT_TRUE(su::update_dravimor(app_, std::string(kNewer)));
  // Cleared so the checks below see only the update's events.
  shell_.clear();
  ASSERT_TRUE(su::apply_pending_dravimor_update(&app_));
  EXPECT_TRUE(shell_.saw("dravimor-update-installing", Json{{"target_version", kNewer}}));
  EXPECT_TRUE(shell_.saw("dravimor-update-complete", Json{{"success", true}}));
  auto done = su::get_update_status_file();
  EXPECT_EQ(done["status"], "success");
  EXPECT_EQ(done["detail"], (Json{{"target_version", kNewer}, {"version", kNewer}}));
  // A finished update removes the pending file, so the next start does not install it again.
  EXPECT_FALSE(fs::exists(su::pending_update_path()));
  auto restarted = gw::restart_gateway(app_);
  ASSERT_TRUE(restarted && *restarted) << (restarted ? "" : restarted.error().message);
  auto health = base::http_client().send(
      {"GET", base::gateway_root_url() + "health", {}, std::nullopt, base::Millis(5000)});
  ASSERT_TRUE(health.success());
  // The restarted gateway's health reply names kNewer, so it runs on the new install.
  EXPECT_EQ(Json::parse(health.body)["version"], kNewer);

  // A failing update leaves the running version and says "failed", also when retried.
  ASSERT_TRUE(su::update_dravimor(app_, std::string(kBroken)));
  shell_.clear();
  EXPECT_FALSE(su::apply_pending_dravimor_update(&app_));
  EXPECT_TRUE(shell_.saw("dravimor-update-complete", Json{{"success", false}}));
  auto failed = su::get_update_status_file();
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["detail"]["target_version"], kBroken);
  // A failed install also drops the pending file, so it is not retried on every start.
  EXPECT_FALSE(fs::exists(su::pending_update_path()));
  // The failed install leaves the kNewer platform in place.
  EXPECT_EQ(*su::check_dravimor_version(), kNewer);
  // The retry reinstalls the target named in the failed status file. It fails the same way and
  // sets detail.retry to true.
  auto retried = su::retry_pending_update(app_);
  ASSERT_FALSE(retried);
  EXPECT_TRUE(retried.error().message.starts_with("npm install failed: "))
      << retried.error().message;
  auto after_retry = su::get_update_status_file();
  EXPECT_EQ(after_retry["status"], "failed");
  EXPECT_EQ(after_retry["detail"]["retry"], true);
  EXPECT_EQ(*su::check_dravimor_version(), kNewer);
  EXPECT_TRUE(base::gateway_health_ok());

  // An npm killed half-way (as the time limit does) after it removed the old package: the
  // installed agent platform is still there.
  auto real_node = su::locate_node();
  ASSERT_TRUE(real_node);
  auto fake = make_temp("killed-npm");
  // The fake node only execs the real one, so node checks still pass.
  std::ofstream(fake / "node") << "#!/bin/sh\nexec '" << real_node->string() << "' \"$@\"\n";
  // The fake npm reads its --prefix argument, deletes node_modules under that prefix and then
  // SIGKILLs itself, like an npm cut off mid-install.
  std::ofstream(fake / "npm") << "#!/bin/sh\nprefix=\nwhile [ $# -gt 0 ]; do\n"
                                 "  [ \"$1\" = --prefix ] && prefix=\"$2\"\n  shift\ndone\n"
                                 "rm -rf \"$prefix/node_modules\"\nkill -9 $$\n";
  for (const char* name : {"node", "npm"}) fs::permissions(fake / name, fs::perms::owner_all);
  // PATH is saved and restored by hand right after the retry, before any assertion can end the
  // test with the fake npm still first on PATH.
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (fake.string() + ":" + saved_path).c_str(), 1);
  // A failed status naming kNewer gives the retry a target to reinstall.
  su::write_update_status("failed", Json{{"target_version", kNewer}});
  auto killed = su::retry_pending_update(app_);
  ::setenv("PATH", saved_path.c_str(), 1);
  fs::remove_all(fake);
  ASSERT_FALSE(killed);
  // After the fake npm wiped node_modules under the prefix it was given, the managed CLI still
  // reports kNewer.
  ASSERT_TRUE(su::check_dravimor_version()) << "the managed CLI is gone";
  EXPECT_EQ(*su::check_dravimor_version(), kNewer);
}

// Each case breaks one step, runs setup, and checks three things: the error prefix, the last step
// announced, and that nothing marks completion. Past the node step it also checks that cleanup
// removes what the half-done setup made.
TEST_F(SetupE2E, FailingStepsEndWithTheirErrorAndNoCompletion) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    su::ApplyFreshInstallDefaults rules;
    std::string error;      // the result's text starts with this
    std::string last_step;  // the last step announced
  };
  auto empty_path = make_temp("empty-path");
  // Declared outside the cases so its port stays taken until run_setup returns; it is reset after
  // each case.
  std::unique_ptr<testing_support::FakeHttp> squatter;
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The "npm fails" case expects only a leading backtick, since a failing setup command's error
  // reads "`<program>` exited with code N".
  const Case cases[] = {
      {"node missing",
       [&] {
         ::setenv("PATH", empty_path.c_str(), 1);
         // Both PATH and the node search folders point at an empty folder, so no node is found
         // anywhere.
         su::set_node_search_dirs_for_tests(std::vector<fs::path>{empty_path});
       },
       rules_into_service(), su::kNodeMissingText, "node"},
      {"npm fails", [&] { ::setenv("QUENMARLE_AGENT_SOURCE", broken_packs_->c_str(), 1); },
       rules_into_service(), "`", "dravimor"},
      {"service does not start",
       [&] {
         // Its store cannot be opened, so it ends at once.
         auto config = *common::load_velmoran_config(base::velmoran_config_path());
         // Nothing can be created under /proc, so the service cannot open this store.
         config.db_path = "/proc/no-such-folder/velmoran.db";
         ASSERT_TRUE(common::write_velmoran_config(base::velmoran_config_path(), config));
       },
       rules_into_service(), "The Velmoran service did not answer", "service"},
      {"another program holds the service port",
       [&] {
         // A server answering 404 to every request takes the port setup will give the service.
         // Setup then meets something on the port that does not answer as the service.
         squatter = std::make_unique<testing_support::FakeHttp>(
             [](const std::string&, const std::string&) {
               return testing_support::FakeHttp::Reply{404, "not here"};
             });
         use_service_port(squatter->port());
       },
       rules_into_service(), "Another program (not the Velmoran service) answers at", "service"},
      {"rules cannot be written", [] {},
       [](app::App&) -> common::Result<Json> {
         return common::Error{"the service refused the rules"};
       },
       "Failed to apply default rules: the service refused the rules", "gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scoped to one iteration, so each case starts from its own empty home.
    testing_support::TempHome home;
    // A new free port per case, so a service left over from an earlier case is never met.
    use_service_port(testing_support::free_port());
    shell_.clear();
    c.arrange();
    auto result = su::run_setup(app_, c.rules);
    ::setenv("PATH", saved_path.c_str(), 1);
    ::setenv("QUENMARLE_AGENT_SOURCE", packs_->c_str(), 1);
    // Everything a case changed is undone before any assertion, because a failing ASSERT ends the
    // test. It would otherwise leave PATH, the source, the node search folders or the squatter in
    // place.
    su::set_node_search_dirs_for_tests(std::nullopt);
    squatter.reset();
    (void)base::kill_service_child({});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with(c.error)) << result.error().message;
    EXPECT_FALSE(completed());
    EXPECT_FALSE(shell_.saw("setup-complete", true));
    auto steps = steps_of(shell_);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().first, c.last_step);
    // The step that failed is announced but never reaches done.
    EXPECT_NE(steps.back().second, "done");
    if (c.last_step == std::string("node")) continue;  // failed before it made anything
    // What a setup that stopped half-way made is still ours to remove, and the removal says
    // what went.
    auto removal = su::cleanup_velmoran_data(app_, true, true, app::setup_ports().stop_gateway);
    EXPECT_EQ(removal["left"], Json::array()) << removal;
    // The agent home's parent folder, in path_text form, must be among the removed paths.
    EXPECT_NE(std::find(removal["removed"].begin(), removal["removed"].end(),
                        Json(base::path_text(base::agent_home_dir().parent_path()))),
              removal["removed"].end())
        << removal;
    EXPECT_FALSE(fs::exists(base::agent_home_dir()));
    EXPECT_FALSE(fs::exists(platform::app_data_dir()));
  }
  fs::remove_all(empty_path);
}

}  // namespace
