/*
 * Builds and runs agent CLI commands. dravimor_cli_env and apply_agent_env fill a CliCommand with
 * its program, arguments and the agent's environment. run_cli_command_with turns that command into
 * a SandboxedRun and hands it to run_to_completion. run_managed_cli adds redacted output to a sink
 * and to dravimor-cli.log. dravimor_cli_version caches its answer, keyed on the identities of the
 * program file and of the package.json above it.
 */
#include "base/agent_platform/agent_cli.h"

#include <mutex>
#include <optional>
#include <system_error>

#include "app/app_handle.h"
#include "base/agent_platform/agent_paths.h"
#include "base/child_env.h"
#include "base/events.h"
#include "base/file_identity.h"
#include "base/logging.h"
#include "base/ports/gateway_probes.h"
#include "base/supervision/run_output.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/app_folders.h"

namespace base {

namespace {

// Joins the arguments with spaces, as shown on the logged command line.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// ["config", "validate"]
std::string bracketed(const std::vector<std::string>& args) {
  // Each argument is JSON-quoted, so spaces or quotes inside an argument stay visible in the error
  // text.
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += common::to_compact(common::Json(args[i]));
  }
  return out + "]";
}

std::string decoded_trimmed(std::string_view bytes) {
  // Replaces invalid UTF-8, then trims Unicode whitespace from both ends.
  std::string valid = common::lossy_utf8(bytes);
  return std::string(common::trim_unicode_space(valid));
}

void append_cli_log(const std::string& command_line, const std::string& out, const std::string& err,
                    const std::string& exit_text) {
  auto dir = platform::logs_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Example: a time-of-day line reading "$ dravimor config validate", then any stdout, then STDERR
  // lines, then exit=0 and a blank line.
  std::string entry =
      "[" + common::local_time_of_day(common::now_utc()) + "] $ dravimor " + command_line + "\n";
  if (!out.empty()) entry += out + "\n";
  if (!err.empty()) entry += "STDERR: " + err + "\n";
  entry += "exit=" + exit_text + "\n\n";
  // One write: concurrent runs never interleave inside an entry.
  (void)common::append_to_file(dir / "dravimor-cli.log", entry);
}

std::vector<std::pair<std::string, std::string>> agent_env() {
  return {{"DRAVIMOR_HOME", agent_home_string()},
          {"DRAVIMOR_STATE_DIR", path_text(agent_state_dir())},
          {"DRAVIMOR_CONFIG_PATH", path_text(agent_config_path())}};
}

}  // namespace

CliCommand dravimor_cli_env(const std::filesystem::path& program) {
  CliCommand command;
  command.program = program.string();
  command.env = agent_env();
  return command;
}

CliCommand apply_agent_env(const AgentEnvBundle& bundle) {
  CliCommand command;
  command.program = bundle.cli;
  command.args = {"pairing", "list", "telegram", "--json"};
  // The vault entries reach the child through child_env together with the three paths; the
  // pairing-list arguments are fixed here.
  command.env = child_env(bundle.vault, {{"DRAVIMOR_HOME", bundle.home},
                                         {"DRAVIMOR_CONFIG_PATH", bundle.config_path},
                                         {"DRAVIMOR_STATE_DIR", bundle.state_dir}});
  return command;
}

common::Result<std::filesystem::path> cli_not_found_error(
    const std::optional<std::filesystem::path>& cli) {
  // A present path is passed through unchanged.
  if (!cli) return common::Error{"Dravimor CLI not found."};
  return *cli;
}

common::Result<CliRunResult> run_cli_command(const CliCommand& command) {
  return run_cli_command_with(command, {});
}

common::Result<CliRunResult> run_cli_command_with(const CliCommand& command,
                                                  const CliRunHooks& hooks) {
  SandboxedRun run;
  run.role = command.sandbox;
  run.argv = {command.program};
  run.argv.insert(run.argv.end(), command.args.begin(), command.args.end());
  run.env = command.env;
  run.install_folder = command.install_folder;
  run.limit = command.timeout;
  // With default hooks, only_contained is false and on_output is empty.
  run.only_contained = hooks.only_contained;
  return run_to_completion(run, hooks.on_output);
}

namespace {

// The files whose replacement is an install or update of the agent platform: the program
// the command leads to and the package.json above it.
struct CliFiles {
  std::filesystem::path command;
  std::optional<FileIdentity> program;
  std::optional<FileIdentity> package;
  bool operator==(const CliFiles&) const = default;
  // Settled only when both identities are known; only a settled set is compared with or stored in
  // the cache.
  bool settled() const { return program && package; }
};

CliFiles cli_files(const std::filesystem::path& command) {
  CliFiles files{command, std::nullopt, std::nullopt};
  std::error_code ec;
  // A command that cannot be resolved gets neither identity, so its version is never cached.
  auto program = std::filesystem::canonical(command, ec);
  if (ec) return files;
  files.program = settled_identity(program);
  // Walks up from the program's folder to the first package.json it finds. The loop stops before
  // the root, which is not checked. When none is found, package stays empty and the set is
  // unsettled.
  for (auto dir = program.parent_path(); !dir.empty() && dir != dir.root_path();
       dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "package.json", ec)) {
      files.package = settled_identity(dir / "package.json");
      break;
    }
  }
  return files;
}

struct CliVersionCache {
  std::mutex mutex;
  std::optional<CliFiles> files;
  std::string version;
};
// One cache for the whole process, guarded by its own mutex.
CliVersionCache& cli_version_cache() {
  static CliVersionCache cache;
  return cache;
}

}  // namespace

// Its answer changes only with an install or update, so the same files give the last answer
// without running it again.
std::optional<std::string> dravimor_cli_version() {
  auto cli = managed_dravimor_cmd();
  if (!cli) return std::nullopt;
  auto files = cli_files(*cli);
  auto& cache = cli_version_cache();
  if (files.settled()) {
    std::lock_guard lock(cache.mutex);
    // When the program and package identities equal those of the last kept answer, that answer is
    // returned without running the CLI.
    if (cache.files == files) return cache.version;
  }
  auto command = dravimor_cli_env(*cli);
  command.args = {"--version"};
  auto run = run_cli_command(command);
  // A run that fails to start, times out or exits non-zero gives nothing, and nothing is cached.
  if (!run || run->timed_out || run->exit_code != 0) return std::nullopt;
  auto whole = whole_stdout(*run);
  // Nothing is returned when the kept stdout is not whole.
  if (!whole) return std::nullopt;
  auto version = decoded_trimmed(*whole);
  // Only an answer is kept: a failure may come from outside the files (Node itself).
  if (files.settled() && cli_files(*cli) == files) {
    std::lock_guard lock(cache.mutex);
    cache.files = files;
    cache.version = version;
  }
  return version;
}

common::Result<CliRunResult> run_managed_cli(const SetupLogSink& sink, std::string_view step,
                                             const std::vector<std::string>& args,
                                             std::chrono::milliseconds timeout) {
  auto cli = managed_dravimor_cmd();
  if (!cli) return common::Error{"Velmoran-managed dravimor not found"};
  // The known tokens as well as anything shaped like a secret.
  const auto tokens = known_tokens();
  // The command line is redacted before it is shown, so a token passed as an argument never
  // reaches the sink.
  const std::string command_line = redact_secrets(joined(args), tokens);
  sink(step, "info", "$ dravimor " + command_line);
  auto command = dravimor_cli_env(*cli);
  command.args = args;
  command.timeout = timeout;
  auto run = run_cli_command(command);
  if (!run || run->timed_out) {
    // Example: a 60000 ms limit reads "no answer within 60 s". The division truncates, so 1500 ms
    // reads as 1 s.
    common::Error e = run ? common::Error{"timed out", "no answer within " +
                                                           std::to_string(timeout.count() / 1000) +
                                                           " s; the process group was stopped"}
                          : run.error();
    // Only a timeout is shown and logged; a run that could not start goes straight back as an
    // error.
    if (run) {
      sink(step, "warn", "dravimor " + command_line + " " + e.cause);
      append_cli_log(command_line, "", "", "timeout");
    }
    // The returned error also names the arguments only in redacted form.
    return common::Error{"running dravimor " + redact_secrets(bracketed(args), tokens),
                         common::chained_text(e)};
  }
  // Redacted whole, so that a bound cannot cut a secret out of reach of the patterns.
  const std::string out = output_for_log(redact_secrets(decoded_trimmed(run->stdout_bytes), tokens),
                                         run->stdout_dropped);
  const std::string err = output_for_log(redact_secrets(decoded_trimmed(run->stderr_bytes), tokens),
                                         run->stderr_dropped);
  if (!out.empty()) sink(step, "info", out);
  // Stderr is shown as a warning only when the exit code is non-zero.
  if (!err.empty()) sink(step, run->exit_code == 0 ? "info" : "warn", err);
  append_cli_log(command_line, out, err, std::to_string(run->exit_code));
  // A non-zero exit still returns success; the caller has to read exit_code.
  return run;
}

common::Result<CliRunResult> run_managed_cli(app::App& app, std::string_view step,
                                             const std::vector<std::string>& args,
                                             std::chrono::milliseconds timeout) {
  // A "warn" level goes to the log as a warning and every other level as info. Each line also
  // reaches the front end as a SetupLogEvent.
  auto sink = [&app](std::string_view s, std::string_view level, std::string_view message) {
    auto logger = log();
    if (level == "warn") {
      logger->warn("[setup:{}] {}", s, message);
    } else {
      logger->info("[setup:{}] {}", s, message);
    }
    emit(app, SetupLogEvent{std::string(s), std::string(level), std::string(message)});
  };
  return run_managed_cli(sink, step, args, timeout);
}

}  // namespace base
