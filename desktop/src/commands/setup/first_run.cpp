/*
 * Runs first-time setup and reports each stage to the UI as step and log events. The stages run in
 * order: Node check, scan for an existing install, claiming folders, npm install of the pinned
 * CLI, initial agent config, plugin, service start or reuse, config normalization and gateway
 * token sync, then default rules checked against the service. run_setup holds an InstallGuard
 * throughout, stops at the first stage that fails and returns its error; the scan only warns.
 * fresh_install_defaults wraps a rule applier so that its rule ids are verified in the service.
 * run_setup_command runs npm or the CLI under a sandbox role and logs their redacted output.
 */
#include "commands/setup/first_run.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "app/app_handle.h"
#include "base/agent_platform/agent_cli.h"
#include "base/agent_platform/agent_file.h"
#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/json_file.h"
#include "base/agent_platform/normalize.h"
#include "base/events.h"
#include "base/plugin/plugin_files.h"
#include "base/ports/gateway_probes.h"
#include "base/service/service_connection.h"
#include "base/service/service_supervisor.h"
#include "base/supervision/run_output.h"
#include "commands/setup/existing_install.h"
#include "commands/setup/initial_config.h"
#include "commands/setup/install_guard.h"
#include "commands/setup/install_source.h"
#include "commands/setup/logging.h"
#include "commands/setup/node_discovery.h"
#include "commands/setup/plugin_install.h"
#include "commands/setup/setup_status.h"
#include "common/fs.h"
#include "common/text.h"
#include "platform/app_folders.h"
#include "platform/known_folders.h"
#include "platform/process.h"

namespace commands::setup {

using base::emit_setup_log;
using base::emit_setup_step;

namespace fs = std::filesystem;

namespace {

// An empty list gives an empty string; the separator goes only between items.
std::string joined(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

void step(const app::App& app, const char* id, const char* state) {
  emit_setup_step(app, id, state);
}

void say(const app::App& app, const char* id, const char* level, const std::string& message) {
  emit_setup_log(app, id, level, message);
}

common::Status node_step(app::App& app) {
  say(app, "node", "info", "run_setup invoked \u2014 beginning setup sequence");
  step(app, "node", "checking");
  // The message depends on whether an installed major version is known, which means "too old"
  // rather than "missing".
  if (!node_version()) {
    // Installing Node.js is the system package manager's job, not ours.
    const char* text = installed_node_major() ? kNodeTooOldText : kNodeMissingText;
    say(app, "node", "error", text);
    return common::Error{text};
  }
  refresh_node_path();
  say(app, "node", "info", "Node.js is already installed.");
  step(app, "node", "done");
  return {};
}

void envscan_step(app::App& app) {
  step(app, "envscan", "running");
  auto report = detect_existing_dravimor();
  // The scan never stops setup. Each kind of finding becomes one part, and the parts are joined
  // with "; ", for example "binaries: /a/x; port conflict (PID 42)".
  if (!report.found) {
    say(app, "envscan", "info", "Environment clean \u2014 no existing Dravimor detected.");
  } else {
    std::vector<std::string> parts;
    if (!report.binary_paths.empty())
      parts.push_back("binaries: " + joined(report.binary_paths, ", "));
    if (report.scheduled_task_found) parts.emplace_back("scheduled task found");
    if (report.port_conflict)
      parts.push_back("port conflict (PID " + report.port_conflict->pid + ")");
    if (!report.state_dirs.empty())
      parts.push_back("state dirs: " + joined(report.state_dirs, ", "));
    say(app, "envscan", "warn",
        "Existing Dravimor artifacts detected (user chose to continue): " + joined(parts, "; "));
  }
  step(app, "envscan", "done");
}

common::Status dravimor_step(app::App& app) {
  step(app, "dravimor", "checking");
  // An existing managed CLI ends the step at once; the version text is empty when it cannot be
  // read.
  if (base::managed_dravimor_cmd()) {
    say(app, "dravimor", "info",
        "Dravimor already installed (Velmoran-managed): " +
            base::dravimor_cli_version().value_or(""));
    step(app, "dravimor", "done");
    return {};
  }
  auto cli = managed_cli_dir();
  std::error_code ec;
  // symlink_status makes a link or a dangling entry count as present, so it is removed rather than
  // followed.
  if (fs::exists(fs::symlink_status(cli / "node_modules", ec))) {
    say(app, "dravimor", "warn",
        "Removing partial node_modules from previous failed install\u2026");
    if (auto removed = base::remove_agent_path(cli / "node_modules"); !removed) {
      say(app, "dravimor", "error", common::chained_text(removed.error()));
      return removed.error();
    }
  }
  if (auto made = base::make_agent_dir(cli); !made) {
    say(app, "dravimor", "error", common::chained_text(made.error()));
    return made.error();
  }
  // Built before npm runs, so a bad package argument stops the step before anything is installed.
  auto package = package_argument(kPinnedDravimorVersion);
  if (!package) {
    say(app, "dravimor", "error", common::chained_text(package.error()));
    return package.error();
  }
  auto prefix = base::path_text(cli);
  say(app, "dravimor", "info",
      "Installing " + std::string(kAgentPackageName) + "@" + kPinnedDravimorVersion + " into " +
          prefix + " \u2026");
  auto npm = base::path_text(locate_npm());
  say(app, "dravimor", "info", "Using npm at: " + npm);
  // run_setup_command has already logged the output and reason, so its error is returned as is and
  // the step stays at "checking".
  if (auto ran = run_setup_command(app, "dravimor", npm, npm_install_args(cli, *package),
                                   node_child_env(), kNpmInstallTimeout);
      !ran) {
    return ran;
  }
  // A zero exit code is not enough: the managed command must resolve after install.
  if (!base::managed_dravimor_cmd()) {
    std::string text =
        "Dravimor binary not found after install at " + base::path_text(base::cli_shim_path());
    say(app, "dravimor", "error", text);
    return common::Error{text};
  }
  say(app, "dravimor", "info", "Dravimor installed successfully (Velmoran-managed).");
  step(app, "dravimor", "done");
  return {};
}

common::Status service_step(app::App& app) {
  step(app, "service", "starting");
  // Until the service has written its configuration here, nothing at its address is ours:
  // we hold no token for it, so it is launched rather than trusted.
  auto connection = base::load_velmoran_config();
  bool configured = !connection.token.empty();
  // The foreign-service check needs a token; without one the service is launched and not probed.
  if (configured && base::probe_health(connection.url).identity == base::ServiceIdentity::Foreign) {
    // A second service could not bind; the user has to free the port.
    std::string text = "Another program (not the Velmoran service) answers at " + connection.url +
                       ". Close it, then run setup again.";
    say(app, "service", "error", text);
    return common::Error{text};
  }
  // Reused only when configured and running; any other case launches it.
  if (configured && base::service_running()) {
    say(app, "service", "info", "Velmoran service is already running.");
  } else {
    auto launched = base::launch_service(app);
    // An error means the launch itself failed; a false value means it started but did not answer
    // in time.
    if (!launched) return launched.error();
    say(app, "service", "info", "Velmoran service started.");
    if (!*launched) {
      // Nothing after this step can work without the service: rules, plugin, gateway.
      std::string text =
          "The Velmoran service did not answer within 20 seconds. Check the application log, "
          "then run setup again.";
      say(app, "service", "error", text);
      return common::Error{text};
    }
  }
  step(app, "service", "done");
  return {};
}

common::Status rules_step(app::App& app, const ApplyFreshInstallDefaults& apply) {
  step(app, "gateway", "running");
  say(app, "gateway", "info", "Applying default permission rules\u2026");
  // A missing applier is treated as a failure, with the text "no default rule set".
  auto applied =
      apply ? apply(app) : common::Result<common::Json>(common::Error{"no default rule set"});
  if (!applied) {
    auto e = common::chained_text(applied.error());
    say(app, "gateway", "error",
        "Failed to apply default rules: " + e + ". Use Reset to Defaults in Permission Center.");
    // The UI line points to the reset action; the returned error carries only the cause.
    return common::Error{"Failed to apply default rules: " + e};
  }
  say(app, "gateway", "info", "Default permission rules applied successfully.");
  step(app, "gateway", "done");
  return {};
}

// Marks the folders setup works in before anything goes into them: a removal after a setup
// that stopped half-way must still find them ours.
void claim_folders() {
  auto data = platform::app_data_dir();
  auto home = base::agent_home_dir();
  std::error_code ec;
  // Errors creating these folders are ignored; marking is still tried.
  for (const auto& folder : {data, home}) fs::create_directories(folder, ec);
  mark_velmoran_owned(data);
  mark_velmoran_owned(home);
  // The folder around the agent home (install record, logs) is ours as well.
  if (home.has_parent_path()) mark_velmoran_owned(home.parent_path());
}

void complete(app::App& app) {
  // The install record is written first, then the folders are claimed and the completion file is
  // written (its result is ignored), and only then is SetupComplete emitted.
  write_install_record();
  std::error_code ec;
  claim_folders();
  (void)common::write_file_atomic(setup_complete_path(), "1");
  if (auto folders = platform::known_folders()) {
    // Marking existing profile state folders means detect_existing_dravimor stops reporting them.
    for (const char* name : {".dravimor", ".dravimor-dev"}) {
      if (fs::exists(folders->profile / name, ec)) mark_velmoran_owned(folders->profile / name);
    }
  }
  base::emit(app, base::SetupComplete{});
}

}  // namespace

common::Result<std::vector<std::string>> rules_missing_from_service(
    const std::vector<std::string>& ids) {
  // Reads the connection fresh and gives the service 10 seconds to list its rules.
  auto response = base::send_to_service(base::load_velmoran_config(), "GET", "/api/rules",
                                        std::nullopt, base::Millis(10000));
  // The error detail is the status when the service answered, otherwise the transport error.
  if (!response.success()) {
    return common::Error{
        "the service's rule list could not be read",
        response.answered() ? "status " + std::to_string(response.status) : response.error};
  }
  // The body must be an object holding a "rules" array; anything else is reported as "not a rule
  // list".
  auto body = common::parse_lenient(response.body);
  const common::Json* rules =
      body && body->is_object() && body->contains("rules") ? &(*body)["rules"] : nullptr;
  if (!rules || !rules->is_array()) {
    return common::Error{"the service's rule list could not be read", "not a rule list"};
  }
  std::vector<std::string> missing;
  for (const auto& id : ids) {
    // Each wanted id is searched for among all listed rules; an id given twice and missing is
    // listed twice.
    bool held = std::any_of(rules->begin(), rules->end(), [&id](const common::Json& rule) {
      return rule.is_object() && rule.value("id", "") == id;
    });
    if (!held) missing.push_back(id);
  }
  return missing;
}

ApplyFreshInstallDefaults fresh_install_defaults(ApplyDefaultRules apply) {
  // The App argument is not used; only the wrapped applier and the service's rule list decide the
  // result.
  return [apply = std::move(apply)](app::App&) -> common::Result<common::Json> {
    auto applied = apply();
    if (!applied) return applied.error();
    // The rule routines log a refused rule and go on; setup needs them all in the service.
    const auto& ids = applied->ids;
    auto missing = rules_missing_from_service(ids);
    if (!missing) return missing.error();
    if (!missing->empty()) {
      std::string names;
      // With three ids and "a" missing, the error reads "the service did not take 1 of 3 default
      // rules (a)".
      for (const auto& id : *missing) names += (names.empty() ? "" : ", ") + id;
      return common::Error{"the service did not take " + std::to_string(missing->size()) + " of " +
                           std::to_string(ids.size()) + " default rules (" + names + ")"};
    }
    return applied->answer;
  };
}

common::Status run_setup_command(const app::App& app, const std::string& step_id,
                                 const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& env,
                                 std::chrono::milliseconds timeout) {
  // npm installs into the agent's CLI folder; everything else run here is that CLI.
  const bool npm = fs::path(program).filename() == fs::path(locate_npm()).filename();
  auto run = base::run_cli_command(base::CliCommand{
      program, args, env, timeout, npm ? base::SandboxRole::Npm : base::SandboxRole::Cli,
      npm ? managed_cli_dir() : fs::path()});
  // A run that could not be started yields an error naming only the program.
  if (!run) return common::Error{"running `" + program + "`"};
  // Output is decoded lossily, trimmed, stripped of secrets, then marked if bytes were dropped,
  // before it is logged.
  auto out = base::output_for_log(base::redact_secrets(std::string(common::trim_unicode_space(
                                      common::lossy_utf8(run->stdout_bytes)))),
                                  run->stdout_dropped);
  auto err = base::output_for_log(base::redact_secrets(std::string(common::trim_unicode_space(
                                      common::lossy_utf8(run->stderr_bytes)))),
                                  run->stderr_dropped);
  if (!out.empty()) emit_setup_log(app, step_id, "info", out);
  // stderr is logged as a warning when the exit code is 0 and as an error otherwise.
  if (!err.empty()) emit_setup_log(app, step_id, run->exit_code == 0 ? "warn" : "error", err);
  // A timeout is reported before the exit code, in whole seconds: 300000 ms reads "300 s".
  if (run->timed_out) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return common::Error{"`" + program + "` did not finish within " + std::to_string(secs) +
                         " s and was stopped"};
  }
  if (run->exit_code != 0) {
    return common::Error{"`" + program + "` exited with code " + std::to_string(run->exit_code)};
  }
  return {};
}

common::Status run_setup(app::App& app,
                         const ApplyFreshInstallDefaults& apply_fresh_install_defaults) {
  // The guard lives until run_setup returns, so any early return releases it.
  InstallGuard guard;
  if (!guard.owns()) {
    return common::Error{
        "Setup or an update of Dravimor is already running. Try again when it "
        "has finished."};
  }
  log()->info("run_setup invoked");
  if (auto s = node_step(app); !s) return s;
  envscan_step(app);
  // Claimed before the CLI is installed; complete() claims the same folders again at the end.
  claim_folders();
  if (auto s = dravimor_step(app); !s) return s;
  step(app, "configure", "running");
  if (auto s = write_initial_agent_config(app); !s) return s;
  step(app, "configure", "done");
  step(app, "plugin", "running");
  auto plugin = install_velmoran_plugin(app);
  if (!plugin) return plugin.error();
  // The detail tells the UI whether the plugin was discovered or had to be registered.
  emit_setup_step(app, "plugin", "done",
                  *plugin == PluginDiscovery::Discovered ? "discovered" : "registered");
  if (auto s = service_step(app); !s) return s;
  // With the service's tokens in place the configuration takes the shape the gateway is
  // started with every time after; clients can connect from the first start on.
  base::normalize_dravimor_config();
  // Synced after normalizing and before the rules, so the gateway's token matches the
  // configuration it starts with.
  base::sync_gateway_auth_token();
  if (auto s = rules_step(app, apply_fresh_install_defaults); !s) return s;
  // Reached only when the service holds every default rule.
  complete(app);
  return {};
}

}  // namespace commands::setup
