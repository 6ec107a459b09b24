#include "base/agent_platform/agent_cli.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>

#include "base/supervision/containment_check.h"
#include "base/supervision/run_output.h"
#include "platform/process.h"
#include "sandbox.h"
#include "support/sandbox_skip.h"

namespace base::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Shown {
  std::string step, level, message;
};

class Cli : public Sandbox {
 protected:
  SetupLogSink sink() {
    return [this](std::string_view s, std::string_view l, std::string_view m) {
      shown_.push_back({std::string(s), std::string(l), std::string(m)});
    };
  }
  std::string cli_log() { return slurp(platform::logs_dir() / "dravimor-cli.log"); }
  std::vector<Shown> shown_;
};

TEST_F(Cli, PathsLieUnderTheRoamingFolder) {
  EXPECT_EQ(agent_home_dir(), root_ / "data" / "DravimorVelmoran" / "dravimor");
  EXPECT_EQ(agent_state_dir(), agent_home_dir() / "state");
  EXPECT_EQ(agent_config_path(), agent_home_dir() / "config.json");
  auto command = dravimor_cli_env("/x/dravimor");
  EXPECT_EQ(command.program, "/x/dravimor");
  EXPECT_TRUE(command.args.empty());
  using Var = std::pair<std::string, std::string>;
  EXPECT_THAT(command.env,
              ::testing::ElementsAre(Var{"DRAVIMOR_HOME", agent_home_string()},
                                     Var{"DRAVIMOR_STATE_DIR", agent_state_dir().string()},
                                     Var{"DRAVIMOR_CONFIG_PATH", agent_config_path().string()}));
}

TEST_F(Cli, InstalledOnlyWithLauncherAndEntryModule) {
  struct Case {
    bool shim, module, installed;
  };
  for (auto c : {Case{false, false, false}, Case{true, false, false}, Case{false, true, false},
                 Case{true, true, true}}) {
    fs::remove_all(agent_home_dir() / "cli");
    if (c.shim) spit(cli_shim_path(), "");
    if (c.module) spit(cli_entry_module_path(), "");
    EXPECT_EQ(managed_dravimor_cmd().has_value(), c.installed) << c.shim << c.module;
  }
  EXPECT_FALSE(cli_not_found_error(std::nullopt));
  EXPECT_EQ(cli_not_found_error(std::nullopt).error().message, "Dravimor CLI not found.");
}

// An older vault file may hold names that would steer the agent's own set-up, and the front
// end keeps its session there: neither reaches the pairing CLI, and the paths always win.
TEST_F(Cli, PairingCommandGetsTheVaultThroughTheChildFilter) {
  using Var = std::pair<std::string, std::string>;
  AgentEnvBundle bundle{"/cli",
                        "/home",
                        "/home/config.json",
                        "/home/state",
                        {{"TELEGRAM_BOT_TOKEN", "t1", std::nullopt},
                         {"DRAVIMOR_HOME", "/elsewhere", std::nullopt},
                         {"SUPABASE_SESSION", "{\"s\":1}", std::nullopt},
                         {"LD_PRELOAD", "/tmp/x.so", std::nullopt},
                         {"NODE_OPTIONS", "--require /tmp/x.js", std::nullopt},
                         {"path", "/tmp/bin", std::nullopt},
                         {"velmoran_token", "admin", std::nullopt},
                         {"EMPTY", "", "x"}}};
  auto command = apply_agent_env(bundle);
  EXPECT_EQ(command.program, "/cli");
  EXPECT_THAT(command.args, ::testing::ElementsAre("pairing", "list", "telegram", "--json"));
  EXPECT_THAT(command.env, ::testing::ElementsAre(Var{"TELEGRAM_BOT_TOKEN", "t1"}, Var{"EMPTY", ""},
                                                  Var{"DRAVIMOR_HOME", "/home"},
                                                  Var{"DRAVIMOR_CONFIG_PATH", "/home/config.json"},
                                                  Var{"DRAVIMOR_STATE_DIR", "/home/state"}));
}

// The app's own overrides of the service's settings stay with the app.
TEST_F(Cli, ChildrenDoNotInheritTheServiceOverrides) {
  ::setenv("VELMORAN_TOKEN", "admin-token", 1);
  ::setenv("QM_CLI_TEST_KEEP", "kept", 1);
  CliCommand command;
  command.program = "sh";
  command.args = {"-c", "echo \"${VELMORAN_TOKEN} ${QM_CLI_TEST_KEEP-unset}\""};
  auto run = run_cli_command(command);
  ::unsetenv("VELMORAN_TOKEN");
  ::unsetenv("QM_CLI_TEST_KEEP");
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->stdout_bytes, " kept\n");
}

TEST_F(Cli, VersionOfTheStandInPlatform) {
  EXPECT_EQ(dravimor_cli_version(), std::nullopt);
  install_standin_cli();
  ScopedEnv version("DRAVIMOR_STUB_VERSION", "2026.3.28");
  EXPECT_EQ(dravimor_cli_version(), "2026.3.28");
}

// The stand-in platform reads the configuration the runner points it at.
TEST_F(Cli, RunsTheStandInWithTheManagedPaths) {
  install_standin_cli();
  write_config({{"plugins", {{"allow", {"dravimor-velmoran", "device-pair"}}}}});
  auto get = run_managed_cli(sink(), "plugin", {"--no-color", "config", "get", "plugins.allow"});
  ASSERT_TRUE(get) << get.error().message;
  EXPECT_EQ(get->exit_code, 0);
  EXPECT_EQ(common::Json::parse(get->stdout_bytes),
            common::Json({"dravimor-velmoran", "device-pair"}));
  auto valid = run_managed_cli(sink(), "plugin", {"config", "validate"});
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->exit_code, 0);
  EXPECT_THAT(valid->stdout_bytes, HasSubstr("Config valid: " + agent_config_path().string()));
  auto list = run_managed_cli(sink(), "plugin", {"--no-color", "plugins", "list", "--json"});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->exit_code, 0);
  EXPECT_TRUE(common::Json::parse(list->stdout_bytes).contains("plugins"));
}

TEST_F(Cli, VersionIsTrimmedAndNeedsExitZero) {
  struct Case {
    std::string script;
    std::optional<std::string> version;
  };
  for (const auto& c : {Case{"printf '  1.2.3\\r\\n'", "1.2.3"},
                        Case{"printf 'line one\\nline two\\n'", "line one\nline two"},
                        Case{"echo 1.2.3; exit 1", std::nullopt}, Case{"exit 0", ""},
                        // Past the output cap: what was kept is no version.
                        Case{"head -c 2000000 /dev/zero | tr '\\0' 7", std::nullopt}}) {
    install_fake_cli(c.script);
    EXPECT_EQ(dravimor_cli_version().value_or("<none>"), c.version.value_or("<none>")) << c.script;
  }
}

// The platform's version changes only with its files: settled files answer without a run,
// files changed a moment ago (or changed at all) are asked again.
TEST_F(Cli, VersionRunsAgainOnlyWhenThePlatformChanged) {
  // The CLI runs in its sandbox, where only the agent's home is writable.
  const fs::path runs = agent_home_dir() / "runs";
  const auto run_count = [&] {
    auto text = slurp(runs);
    return std::count(text.begin(), text.end(), '\n');
  };
  const auto install = [&](const std::string& version) {
    install_fake_cli("echo run >> '" + runs.string() + "'; echo " + version);
    spit(agent_home_dir() / "cli" / "package.json", R"({"version": ")" + version + R"("})");
  };
  install("1.0.0");
  EXPECT_EQ(dravimor_cli_version(), "1.0.0");
  EXPECT_EQ(dravimor_cli_version(), "1.0.0");
  EXPECT_EQ(run_count(), 2);
  // Files settle once their change is older than the file system's clock tick.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dravimor_cli_version(), "1.0.0");
  EXPECT_EQ(run_count(), 3);

  install("1.0.1");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dravimor_cli_version(), "1.0.1");
  EXPECT_EQ(run_count(), 4);
}

TEST_F(Cli, RunShowsCommandOutputAndAppendsRecord) {
  install_fake_cli("echo \"args: $*\"; echo 'oops' >&2; exit 1");
  auto run = run_managed_cli(sink(), "plugin", {"config", "validate"});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_EQ(run->stdout_bytes, "args: config validate\n");  // raw, untrimmed
  ASSERT_EQ(shown_.size(), 3u);
  EXPECT_EQ(shown_[0].message, "$ dravimor config validate");
  EXPECT_EQ(shown_[0].step, "plugin");
  EXPECT_EQ(shown_[1].message, "args: config validate");
  EXPECT_EQ(shown_[1].level, "info");
  EXPECT_EQ(shown_[2].message, "oops");
  EXPECT_EQ(shown_[2].level, "warn");
  std::string log = cli_log();
  ASSERT_GE(log.size(), 10u);
  EXPECT_EQ(log[0], '[');
  EXPECT_EQ(log[3], ':');
  EXPECT_EQ(log.substr(9),
            "] $ dravimor config validate\nargs: config validate\nSTDERR: oops\nexit=1\n\n");

  // The same error text with exit code 0 is only information; blank output is not shown.
  shown_.clear();
  install_fake_cli("echo '   '; echo 'note' >&2");
  ASSERT_TRUE(run_managed_cli(sink(), "plugin", {}));
  ASSERT_EQ(shown_.size(), 2u);
  EXPECT_EQ(shown_[0].message, "$ dravimor ");
  EXPECT_EQ(shown_[1].level, "info");
  EXPECT_THAT(cli_log(), HasSubstr("] $ dravimor \nSTDERR: note\nexit=0\n\n"));
}

TEST_F(Cli, RunRedactsWhatItShowsAndLogs) {
  install_fake_cli(
      "echo '{\"token\": \"abc123secret\"}'; echo 'Authorization: Bearer zzzTOKENzzz' >&2");
  ASSERT_TRUE(run_managed_cli(sink(), "plugin", {"login", "--token=hunter2", "--api-key", "k9"}));
  std::string everything;
  for (const auto& s : shown_) everything += s.message + "\n";
  everything += cli_log();
  for (const char* secret : {"abc123secret", "zzzTOKENzzz", "hunter2", "k9"}) {
    EXPECT_THAT(everything, ::testing::Not(HasSubstr(secret))) << secret;
  }
  EXPECT_THAT(shown_[0].message, HasSubstr("--token=[REDACTED] --api-key [REDACTED]"));
}

TEST_F(Cli, MissingCliAndUnstartableCli) {
  auto missing = run_managed_cli(sink(), "plugin", {"doctor"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Velmoran-managed dravimor not found");
  EXPECT_TRUE(shown_.empty());

  spit(cli_entry_module_path(), "");
  spit(cli_shim_path(), "not executable");
  auto broken = run_managed_cli(sink(), "plugin", {"config", "validate"});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, R"(running dravimor ["config", "validate"])");
  EXPECT_FALSE(broken.error().cause.empty());
}

TEST_F(Cli, TimeLimitKillsTheWholeProcessGroup) {
  fs::path pid_file = root_ / "grandchild.pid";
  install_fake_cli("sleep 30 & echo $! > '" + pid_file.string() + "'; wait");
  // The grandchild's pid is looked up here: outside the sandbox, whose own PID namespace ends
  // with it anyway.
  ::setenv("QUENMARLE_BWRAP", "/nonexistent/bwrap", 1);
  auto started = std::chrono::steady_clock::now();
  auto run =
      run_managed_cli(sink(), "plugin", {"gateway", "status"}, std::chrono::milliseconds(300));
  ::unsetenv("QUENMARLE_BWRAP");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, R"(running dravimor ["gateway", "status"])");
  EXPECT_THAT(run.error().cause, HasSubstr("timed out"));
  pid_t grandchild = std::stoi(slurp(pid_file));
  // The grandchild went with its group (dead or a zombie nobody has reaped yet).
  auto dead = [&] {
    std::string stat = slurp("/proc/" + std::to_string(grandchild) + "/stat");
    auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
  };
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = dead();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
  EXPECT_THAT(cli_log(), HasSubstr("exit=timeout"));
}

// A CLI that writes without end costs the app a capped capture; the call answers at its
// limit and says the output was cut.
TEST_F(Cli, AnEndlessWriterIsCappedAndTheCallAnswers) {
  install_fake_cli("yes 'out out out' & yes 'err' >&2");
  auto command = dravimor_cli_env(cli_shim_path());
  command.timeout = std::chrono::seconds(2);
  auto run = run_cli_command(command);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->timed_out);
  EXPECT_TRUE(run->cut());
  EXPECT_EQ(run->stdout_bytes.size(), platform::kCaptureCap);
  EXPECT_EQ(run->stderr_bytes.size(), platform::kCaptureCap);
  EXPECT_GT(run->stdout_dropped, 0u);
  EXPECT_GT(run->stderr_dropped, 0u);
  auto whole = whole_stdout(*run);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message, kOutputTooLarge);
}

// One 3 MB line and many lines of errors: the setup log and the CLI's log get bounded lines,
// with the note that the output was cut.
TEST_F(Cli, AHugeOutputIsShownAndLoggedBounded) {
  install_fake_cli(
      "head -c 3000000 /dev/zero | tr '\\0' x; i=0; while [ $i -lt 400 ]; do "
      "echo \"error line $i\" >&2; i=$((i+1)); done; exit 1");
  auto run = run_managed_cli(sink(), "plugin", {"doctor"});
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_EQ(shown_.size(), 3u);
  for (const auto& s : shown_) EXPECT_LT(s.message.size(), 64u * 1024) << s.message.substr(0, 80);
  EXPECT_THAT(shown_[1].message, HasSubstr("(output too large: "));
  EXPECT_THAT(shown_[2].message, StartsWith("(300 earlier lines not shown)\nerror line 300\n"));
  EXPECT_THAT(shown_[2].message, ::testing::EndsWith("\nerror line 399"));
  EXPECT_LT(cli_log().size(), 128u * 1024);
}

// Each gateway start checks the sandbox again; CLI calls in between take its check, and a
// failing one made with other tools is not taken for theirs.
TEST_F(Cli, TheSandboxIsCheckedPerStartNotPerCall) {
  QM_SKIP_WITHOUT_SANDBOX();
  install_fake_cli("echo ran");
  const auto command = dravimor_cli_env(cli_shim_path());
  ASSERT_TRUE(check_containment().containment.contained);
  const auto checks = containment_checks_run();
  for (int i = 0; i < 3; ++i) {
    auto run = run_cli_command(command);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->stdout_bytes, "ran\n");
  }
  EXPECT_EQ(containment_checks_run(), checks);
  EXPECT_TRUE(check_containment().containment.contained);
  EXPECT_EQ(containment_checks_run(), checks + 1);

  ScopedEnv missing("QUENMARLE_BWRAP", "/nonexistent/bwrap");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(run_cli_command(command));
  EXPECT_EQ(containment_checks_run(), checks + 3) << "a run does not take a kept failure";
}

// At the limit the CLI in its sandbox gets TERM first; whether it ends then or ignores it,
// nothing it started outlives the run.
TEST_F(Cli, TheTimeLimitEndsEverythingInTheSandbox) {
  QM_SKIP_WITHOUT_SANDBOX();
  const fs::path marker = agent_home_dir() / "ended";
  struct Case {
    const char* name;
    std::string trap;
    std::string marker;
  } cases[] = {
      {"ends on TERM", "trap 'echo term > \"" + marker.string() + "\"; exit 0' TERM", "term\n"},
      {"ignores TERM", "trap '' TERM", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(marker);
    install_fake_cli(c.trap + "\nsleep 297 & sleep 297 & echo started; wait");
    auto command = dravimor_cli_env(cli_shim_path());
    command.timeout = std::chrono::milliseconds(500);
    auto run = run_cli_command(command);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_TRUE(run->timed_out);
    EXPECT_EQ(run->stdout_bytes, "started\n");
    EXPECT_EQ(slurp(marker), c.marker);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = !process_running({"sleep", "297"});
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
  }
}

}  // namespace
}  // namespace base::testing
