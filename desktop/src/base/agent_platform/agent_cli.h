// Runs the managed agent CLI: argv only (never a shell), a time limit on every run, the
// child ended with everything it started when it runs over, and only redacted text in logs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/agent_platform/vault_entry.h"
#include "base/supervision/sandbox_role.h"
#include "base/supervision/sandboxed_run.h"
#include "common/result.h"

namespace app {
class App;
}

namespace base {

inline constexpr std::chrono::seconds kDefaultCliTimeout{60};

// An unstarted child: program, arguments and variables added to the inherited environment.
struct CliCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::chrono::milliseconds timeout = kDefaultCliTimeout;
  // The sandbox it runs in: the agent platform's CLI, or npm installing it (the install folder
  // and the app's own npm cache writable).
  SandboxRole sandbox = SandboxRole::Cli;
  std::filesystem::path install_folder;  // npm's --prefix, its one writable folder
};

// What a caller of run_cli_command may ask beyond the command.
struct CliRunHooks {
  // Refused ("agent not contained" and why) where the sandbox cannot start, never run as it is.
  bool only_contained = false;
  // Sees the outputs kept so far while the command runs (a line it must act on before the end).
  RunWatch on_output;
};

// Its outputs are kept up to a cap; what passed it is counted (see run_output.h).
using CliRunResult = RunResult;

// DRAVIMOR_HOME, DRAVIMOR_STATE_DIR and DRAVIMOR_CONFIG_PATH of the managed installation.
CliCommand dravimor_cli_env(const std::filesystem::path& program);

// What the Telegram pairing poll runs: the CLI's pairing listing with the vault in its
// environment.
struct AgentEnvBundle {
  std::string cli;
  std::string home;
  std::string config_path;
  std::string state_dir;
  std::vector<VaultEntry> vault;
};
CliCommand apply_agent_env(const AgentEnvBundle& bundle);

// The CLI's path, or "Dravimor CLI not found.".
common::Result<std::filesystem::path> cli_not_found_error(
    const std::optional<std::filesystem::path>& cli);

// Runs the command to completion through the one runner (sandboxed_run.h): in its sandbox
// where bubblewrap starts, within its time limit. Fails only when it cannot start; a run over
// the limit is ended with everything it started and comes back with `timed_out`.
common::Result<CliRunResult> run_cli_command(const CliCommand& command);
// The same with what `hooks` ask.
common::Result<CliRunResult> run_cli_command_with(const CliCommand& command,
                                                  const CliRunHooks& hooks);

// "--version" of the managed CLI, trimmed; nothing when it is missing, fails or exits non-zero.
std::optional<std::string> dravimor_cli_version();

// Where run_managed_cli shows its lines: (step, level, message).
using SetupLogSink =
    std::function<void(std::string_view step, std::string_view level, std::string_view message)>;

// Runs the managed CLI with `args`, shows the command line and its output under `step` and
// appends a record to dravimor-cli.log. Everything shown or logged is redacted.
common::Result<CliRunResult> run_managed_cli(
    const SetupLogSink& sink, std::string_view step, const std::vector<std::string>& args,
    std::chrono::milliseconds timeout = kDefaultCliTimeout);
// The same, shown to the front end as "setup-log" events.
common::Result<CliRunResult> run_managed_cli(
    app::App& app, std::string_view step, const std::vector<std::string>& args,
    std::chrono::milliseconds timeout = kDefaultCliTimeout);

}  // namespace base
