// The setup commands as the pages call them, and the reports about the machine: existing
// installations, the setup status, the version check and the data clean-up.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/command_table.h"
#include "app/subsystem_ports.h"
#include "base/agent_platform/agent_paths.h"
#include "base/plugin/plugin_files.h"
#include "base/service/service_supervisor.h"
#include "commands/setup/cleanup.h"
#include "commands/setup/existing_install.h"
#include "commands/setup/initial_config.h"
#include "commands/setup/setup_status.h"
#include "commands/setup/version_check.h"
#include "common/fs.h"
#include "platform/app_folders.h"
#include "setup/service_sandbox.h"
#include "support/capture.h"
#include "support/supervision_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace su = commands::setup;
using common::Json;

// Creates the parent folders first, then truncates and writes the text in binary mode, so no
// newline translation occurs.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each test runs in the supervision fixture's sandbox; SetUp writes the service config with the
// fixture's port before any command runs.
class SetupCommands : public testing_support::SupervisionTest {
 protected:
  void SetUp() override { testing_support::write_sandbox_service_config(service_port_); }
  // A fresh command table is built per call. An unknown name records a failure and returns {false,
  // null} without running anything; otherwise the Capture collects the command's completion, and
  // wait() yields its ok flag and reply.
  std::pair<bool, Json> call(const std::string& name, Json payload) {
    auto table = app::build_command_table();
    const auto* command = table.find(name);
    EXPECT_NE(command, nullptr) << name;
    if (!command) return {false, nullptr};
    testing_support::Capture c;
    command->run(app_, c.call(name, std::move(payload)));
    return c.wait();
  }
};

TEST_F(SetupCommands, EveryCommandIsRegisteredUnderItsName) {
  auto table = app::build_command_table();
  for (const char* name : {"run_setup",
                           "get_setup_status",
                           "accept_eula",
                           "get_eula_status",
                           "managed_install_health",
                           "detect_existing_dravimor",
                           "scan_legacy_dravimor",
                           "import_legacy_dravimor",
                           "log_legacy_consent",
                           "get_update_settings",
                           "set_auto_update",
                           "defer_update",
                           "get_update_status_file",
                           "clear_update_status_file",
                           "update_dravimor",
                           "retry_pending_update",
                           "get_dravimor_update_status",
                           "check_dravimor_version",
                           "version_consistency_check",
                           "cleanup_velmoran_data"}) {
    EXPECT_NE(table.find(name), nullptr) << name;
  }
}

// The cases run in order and share state: accept_eula precedes get_eula_status, and clearing the
// status file precedes reading it and makes retry_pending_update fail for want of a target
// version.
TEST_F(SetupCommands, ArgumentsAndRepliesAsThePagesSeeThem) {
  struct Case {
    const char* name;
    Json payload;
    bool ok;
    Json reply;
  };
  // "latest" is refused because update_dravimor wants an exact version; an exact one is echoed
  // back as the reply.
  const Case cases[] = {
      {"accept_eula", Json::object(), true, true},
      {"get_eula_status", Json::object(), true, Json{{"accepted", true}, {"version", "1.0"}}},
      {"set_auto_update", Json{{"enabled", true}}, true, Json{{"auto_update", true}}},
      {"clear_update_status_file", Json::object(), true, nullptr},
      {"get_update_status_file", Json::object(), true, nullptr},  // checked below
      {"update_dravimor", Json{{"targetVersion", "latest"}}, false,
       "Invalid target version \"latest\": expected an exact version such as 2026.3.28"},
      {"update_dravimor", Json{{"targetVersion", "2026.4.1"}}, true, "2026.4.1"},
      {"check_dravimor_version", Json::object(), false, "dravimor not installed"},
      {"import_legacy_dravimor", Json{{"rootPath", "/no/such/root"}, {"conflictMode", "skip"}},
       false, "Legacy root not found: /no/such/root"},
      {"log_legacy_consent", Json{{"decision", "declined"}}, true, nullptr},
      {"retry_pending_update", Json::object(), false, "No target version found in update status"},
  };
  for (const auto& c : cases) {
    auto [ok, reply] = call(c.name, c.payload);
    EXPECT_EQ(ok, c.ok) << c.name << " " << reply;
    // That reply is checked only on status and detail, not in full.
    if (std::string(c.name) == "get_update_status_file") {
      EXPECT_EQ(reply["status"], "idle");
      EXPECT_EQ(reply["detail"], Json::object());
    } else {
      EXPECT_EQ(reply, c.reply) << c.name;
    }
  }
  // Even with forceRefresh, the reply reports the hard-pinned source with checked_at_ms 0 and no
  // versions.
  auto status = call("get_dravimor_update_status", Json{{"forceRefresh", true}});
  EXPECT_EQ(status.second, (Json{{"checked_at_ms", 0},
                                 {"error", nullptr},
                                 {"installed_version", nullptr},
                                 {"registry_latest", nullptr},
                                 {"source", "hard-pinned"},
                                 {"stale_cache", false},
                                 {"update_available", false}}));
}

// In a fresh sandbox nothing is found: no binaries, no task, no port conflict, no state folders.
TEST_F(SetupCommands, ExistingInstallationsAreReportedUnlessTheyAreOurs) {
  auto report = su::detect_existing_dravimor();
  EXPECT_EQ(su::to_json(report), (Json{{"found", false},
                                       {"binary_paths", Json::array()},
                                       {"scheduled_task_found", false},
                                       {"port_conflict", nullptr},
                                       {"state_dirs", Json::array()}}));

  // Two fake executables: one in a global bin folder and one in the managed CLI tree under the
  // agent home.
  auto global_bin = home_.root() / "global/bin";
  auto managed_bin = base::agent_home_dir() / "cli/node_modules/.bin";
  for (const auto& dir : {global_bin, managed_bin}) {
    write(dir / "dravimor", "#!/bin/sh\n");
    ::chmod((dir / "dravimor").c_str(), 0755);
  }
  // Both folders go ahead of the saved PATH, managed first; the saved value is restored right
  // after detection so later tests see the old PATH.
  std::string saved = std::getenv("PATH");
  ::setenv("PATH", (managed_bin.string() + ":" + global_bin.string() + ":" + saved).c_str(), 1);
  fs::create_directories(home_.root() / ".dravimor");
  fs::create_directories(home_.root() / ".dravimor-dev");
  // Only .dravimor carries the ownership marker, so .dravimor-dev alone is reported; likewise only
  // the global binary is reported, and the user systemd unit counts as a scheduled task.
  su::mark_velmoran_owned(home_.root() / ".dravimor");
  write(home_.config() / "systemd/user/dravimor-gateway.service", "[Unit]\n");
  report = su::detect_existing_dravimor();
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(report.found);
  EXPECT_EQ(report.binary_paths, std::vector<std::string>{(global_bin / "dravimor").string()});
  EXPECT_TRUE(report.scheduled_task_found);
  EXPECT_EQ(report.state_dirs, std::vector<std::string>{(home_.root() / ".dravimor-dev").string()});
}

// A fresh sandbox is a first run with nothing installed and no reachable service.
TEST_F(SetupCommands, SetupStatusNeedsTheFilesBehindTheMarker) {
  auto status = su::get_setup_status();
  EXPECT_EQ(status["first_run"], true);
  EXPECT_EQ(status["setup_complete"], false);
  EXPECT_EQ(status["dravimor_installed"], false);
  EXPECT_EQ(status["dravimor_version"], nullptr);
  EXPECT_EQ(status["service_reachable"], false);

  // The marker alone is not a completed setup: the platform and plugin must be there.
  write(su::setup_complete_path(), "1");
  // The version in the status is read from the shim's output, "2026.3.28" here.
  write(base::cli_shim_path(), "#!/bin/sh\necho 2026.3.28\n");
  ::chmod(base::cli_shim_path().c_str(), 0755);
  write(base::cli_entry_module_path(), "");
  base::ensure_plugin_staged(app_);
  status = su::get_setup_status();
  EXPECT_EQ(status["first_run"], false);
  EXPECT_EQ(status["dravimor_version"], "2026.3.28");
  EXPECT_EQ(status["setup_complete"], true);
  // Removing the staged plugin's entry file turns setup_complete false again while first_run stays
  // false, because the marker file remains.
  fs::remove(base::plugin_extension_dir() / "dist/index.js");
  status = su::get_setup_status();
  EXPECT_EQ(status["plugin_installed"], false);
  EXPECT_EQ(status["setup_complete"], false);
  EXPECT_EQ(status["first_run"], false);

  // Binary and version are found, but with the plugin inactive the install is not healthy.
  auto health = su::managed_install_health();
  EXPECT_EQ(health, (Json{{"binary_exists", true},
                          {"healthy", false},
                          {"installed_version", "2026.3.28"},
                          {"plugin_active", false}}));
}

// With no service and no CLI, the check fails and reports two issues, the second being the missing
// CLI.
TEST_F(SetupCommands, VersionCheckWithoutServiceOrPlatform) {
  auto report = su::version_consistency_check();
  EXPECT_EQ(report["status"], "fail");
  EXPECT_EQ(report["mismatch_reason"], "service_unreachable");
  EXPECT_EQ(report["stale_process"], false);
  EXPECT_EQ(report["issues"].size(), 2u);
  EXPECT_EQ(report["issues"][1], "Dravimor CLI not installed. Run setup.");
  EXPECT_EQ(report["remediation"],
            "Component mismatch detected. Reinstall Velmoran or run setup to fix.");
  EXPECT_EQ(report["pinned_dravimor_version"], "2026.3.28");
  EXPECT_EQ(report["config_meta_version"], nullptr);

  // With the service up and shim, entry module and config meta version all matching the pinned
  // version, the same check passes; the service is stopped straight after the check, before the
  // expectations.
  ASSERT_TRUE(base::launch_service(app_));
  write(base::cli_shim_path(), "#!/bin/sh\necho 2026.3.28\n");
  ::chmod(base::cli_shim_path().c_str(), 0755);
  write(base::cli_entry_module_path(), "");
  write(base::agent_config_path(), R"({"meta": {"lastTouchedVersion": "2026.3.28"}})");
  report = su::version_consistency_check();
  (void)base::stop_service(app_);
  EXPECT_EQ(report["status"], "pass");
  EXPECT_EQ(report["velmoran_service_version"], "0.1.349");
  EXPECT_EQ(report["issues"], Json::array());
  EXPECT_EQ(report["remediation"], "All components aligned.");
  EXPECT_EQ(report["config_meta_version"], "2026.3.28");
  // Only the prefix is checked, as the text goes on with the file's modification time.
  EXPECT_TRUE(report["installed_service_binary"].get<std::string>().starts_with(
      "binary exists (modified "));
}

// A removal says exactly what it removed and what it left, never "all removed" for a no-op.
TEST_F(SetupCommands, CleanUpRemovesOnlyFoldersThatCarryOurMarker) {
  // The agent home gets the CLI tree and a config; the app data folder gets a vault file.
  auto home = base::agent_home_dir();
  auto text = [](const fs::path& p) { return base::path_text(p); };
  write(home / "cli/node_modules/x", "x");
  write(home / "config.json", "{}");
  write(platform::app_data_dir() / "vault.json", "[]");
  const Json not_ours = "not created by Quenmarle";
  // Not claimed by setup yet: nothing goes, and the reply says so.
  auto [ok, reply] =
      call("cleanup_velmoran_data", Json{{"removeDravimor", true}, {"removeData", true}});
  // Without markers the command still succeeds, removes nothing and lists each candidate folder
  // under "left" with the reason.
  EXPECT_TRUE(ok);
  EXPECT_EQ(reply["removed"], Json::array());
  EXPECT_EQ(reply["left"],
            Json::array({{{"path", text(home / "cli")}, {"reason", not_ours}},
                         {{"path", text(home.parent_path())}, {"reason", not_ours}},
                         {{"path", text(platform::app_data_dir())}, {"reason", not_ours}}}));
  EXPECT_TRUE(fs::exists(home / "cli/node_modules/x"));
  EXPECT_TRUE(fs::exists(platform::app_data_dir() / "vault.json"));

  // With the agent home marked, the first flag alone removes only the cli folder; config.json
  // beside it stays.
  su::mark_velmoran_owned(home);
  EXPECT_EQ(su::cleanup_velmoran_data(app_, true, false, app::setup_ports().stop_gateway),
            (Json{{"left", Json::array()}, {"removed", {text(home / "cli")}}}));
  EXPECT_FALSE(fs::exists(home / "cli"));
  EXPECT_TRUE(fs::exists(home / "config.json"));

  // With the agent home's parent and the app data folder marked, the second flag removes both,
  // taking the agent home with its parent.
  su::mark_velmoran_owned(home.parent_path());
  su::mark_velmoran_owned(platform::app_data_dir());
  EXPECT_EQ(su::cleanup_velmoran_data(app_, false, true, app::setup_ports().stop_gateway),
            (Json{{"left", Json::array()},
                  {"removed", {text(home.parent_path()), text(platform::app_data_dir())}}}));
  EXPECT_FALSE(fs::exists(home.parent_path()));
  EXPECT_FALSE(fs::exists(platform::app_data_dir()));
}

}  // namespace
