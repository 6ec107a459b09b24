/*
 * Schedules, installs and retries a version change of the managed agent-platform CLI.
 * update_dravimor only writes a pending file. apply_pending_dravimor_update, which runs with or
 * without an App, reads that file, installs under InstallGuard and records the outcome in
 * update-status.json; retry_pending_update installs again the target that status file names. Both
 * installers share install_version, which builds the new version beside the live folder and then
 * swaps it in. Both also snapshot the configuration first, restore keys from that snapshot
 * afterwards and rewrite the config before they record success.
 */
#include "commands/setup/updates.h"

#include "app/app_handle.h"
#include "base/agent_platform/agent_cli.h"
#include "base/agent_platform/agent_file.h"
#include "base/agent_platform/json_file.h"
#include "base/agent_platform/normalize.h"
#include "base/agent_platform/snapshots.h"
#include "base/agent_platform/vault.h"
#include "base/events.h"
#include "base/plugin/plugin_files.h"
#include "base/ports/port_tools.h"
#include "base/service/service_supervisor.h"
#include "commands/setup/initial_config.h"
#include "commands/setup/install_guard.h"
#include "commands/setup/install_source.h"
#include "commands/setup/logging.h"
#include "commands/setup/node_discovery.h"
#include "commands/setup/update_files.h"
#include "common/fs.h"
#include "platform/app_folders.h"

namespace commands::setup {

namespace fs = std::filesystem;
using common::Json;

namespace {

// Builds a bracketed, quoted list for log lines: {"a","b"} gives ["a", "b"].
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + items[i] + "\"";
  }
  return out + "]";
}

void remove_pending() {
  std::error_code ec;
  // A pending file that is already gone is fine here, because the error code absorbs the failure.
  fs::remove(pending_update_path(), ec);
}

// The install both routines run. The error is the launch error, or npm's error output.
struct InstallOutcome {
  // False when npm never ran, including failures before the launch such as preparing the folders;
  // callers use it to choose between a "could not run" message and an "install failed" message.
  bool launched = false;
  bool ok = false;
  std::string error;
};

// Into a fresh folder beside the live one, swapped in only once npm succeeded: a failed or
// killed npm leaves the installed agent platform as it was.
InstallOutcome install_version(const std::string& target) {
  auto package = package_argument(target);
  if (!package) return {false, false, common::chained_text(package.error())};
  // The agent's CLI sandbox can write the whole home: the folders are handled beneath it.
  const fs::path live = managed_cli_dir();
  auto home = base::make_agent_dir(live.parent_path());
  if (!home) return {false, false, common::chained_text(home.error())};
  const std::string name = live.filename().string();
  const std::string fresh = name + ".new";
  const std::string old = name + ".old";
  // Leftovers of an interrupted earlier run are cleared first; for a live folder named cli these
  // are cli.new and cli.old.
  for (const auto& gone : {fresh, old}) {
    if (auto removed = common::remove_beneath(*home, gone); !removed) {
      return {false, false, common::chained_text(removed.error())};
    }
  }
  auto made = common::make_dirs_beneath(*home, fresh, 0700);
  if (!made) return {false, false, common::chained_text(made.error())};
  auto run = npm_install(locate_npm(), home->path() / fresh, *package);
  InstallOutcome outcome{true, true, {}};
  // There are three kinds of failure: npm was not started (so not launched), it started but
  // reported a launch error, or it exited non-zero, in which case its stderr becomes the error.
  if (!run.started) {
    outcome = {false, false, run.launch_error};
  } else if (!run.launch_error.empty()) {
    outcome = {true, false, run.launch_error};
  } else if (run.exit_code != 0) {
    outcome = {true, false, run.stderr_text};
  }
  // On failure only the fresh folder is removed; the live folder has not been touched at this
  // point.
  if (!outcome.ok) {
    (void)common::remove_beneath(*home, fresh);
    return outcome;
  }
  common::FileFault fault = common::FileFault::None;
  auto moved = common::rename_beneath(*home, name, old, &fault);
  // If the rename fails because the live folder is Missing, this is a first install, so the fresh
  // folder goes straight into place. Any other failure leaves the live folder where it is and
  // skips the second rename.
  const bool had_live = moved || fault != common::FileFault::Missing;
  if (moved || !had_live) moved = common::rename_beneath(*home, fresh, name);
  if (!moved) {
    // Put back what was there; the new installation goes.
    if (had_live) (void)common::rename_beneath(*home, old, name);
    (void)common::remove_beneath(*home, fresh);
    return {true, false,
            "the new installation could not replace the old one: " +
                common::chained_text(moved.error())};
  }
  (void)common::remove_beneath(*home, old);
  // This point is reached only with the new version in place, after the old folder was removed.
  return outcome;
}

void log_restore(const char* prefix, const base::ConfigValidationReport& report, bool check_ok) {
  if (!report.restored.empty())
    log()->info("{}: restored config keys: {}", prefix, list_text(report.restored));
  if (!report.failed.empty())
    log()->warn("{}: failed to restore keys: {}", prefix, list_text(report.failed));
  // check_ok lets the caller choose whether an overall failed report gets a warning in addition to
  // the per-key lists.
  if (check_ok && !report.ok) log()->warn("{}: config validation had failures", prefix);
}

}  // namespace

fs::path pending_update_path() {
  return platform::app_data_dir() / "pending-dravimor-update.json";
}

common::Result<std::string> update_dravimor(const app::App& app,
                                            const std::optional<std::string>& target_arg) {
  // With no argument the pinned version is used. A later call overwrites the earlier schedule,
  // because the same file is written each time.
  std::string target = target_arg.value_or(kPinnedDravimorVersion);
  if (!is_exact_version(target)) {
    return common::Error{"Invalid target version \"" + target +
                         "\": expected an exact version such as " + kPinnedDravimorVersion};
  }
  common::OrderedJson pending;
  pending["scheduled_at_ms"] = now_ms();
  pending["target_version"] = target;
  std::error_code ec;
  fs::create_directories(platform::app_data_dir(), ec);
  if (auto written = common::write_file_atomic(pending_update_path(), common::to_pretty(pending));
      !written) {
    return common::caused_by("Failed to write pending update file", written.error());
  }
  log()->info("update_dravimor: scheduled update to {} (pending file written)", target);
  base::emit(app, base::UpdateLog{
                      {"update", "info",
                       "Update to " + target + " scheduled. Velmoran will install on restart."}});
  // Nothing is installed here; the returned target confirms what was scheduled.
  return target;
}

bool apply_pending_dravimor_update(const app::App* app) {
  constexpr const char* P = "apply_pending_dravimor_update";
  auto path = pending_update_path();
  std::error_code ec;
  // Having no pending file is the usual start, and it returns false without logging.
  if (!fs::exists(path, ec)) return false;
  auto text = common::read_file(path);
  if (!text) {
    log()->warn("{}: failed to read pending file: {}", P, common::chained_text(text.error()));
    // Each unusable file is deleted so that it is not tried again at every start; deferral and a
    // busy guard, further down, keep the file instead.
    remove_pending();
    return false;
  }
  auto doc = common::parse_lenient(*text);
  if (!doc) {
    log()->warn("{}: invalid JSON: the pending file does not parse", P);
    remove_pending();
    return false;
  }
  auto target_it = doc->is_object() ? doc->find("target_version") : doc->end();
  if (!doc->is_object() || target_it == doc->end() || !target_it->is_string()) {
    log()->warn("{}: missing target_version", P);
    remove_pending();
    return false;
  }
  std::string target = target_it->get<std::string>();
  if (!is_exact_version(target)) {
    log()->warn("{}: target_version \"{}\" is not an exact version — dropped", P, target);
    remove_pending();
    return false;
  }
  auto settings = load_update_settings();
  if (settings.deferred_until_ms > now_ms()) {
    // The user asked for a pause; the schedule stays for a start after it.
    log()->info("{}: updates deferred until {} — dravimor@{} stays scheduled", P,
                settings.deferred_until_ms, target);
    return false;
  }
  // The guard lives until the function returns, so it spans the install and all the configuration
  // steps after it.
  InstallGuard guard;
  if (!guard.owns()) {
    log()->info("{}: another installation runs \u2014 dravimor@{} stays scheduled", P, target);
    return false;
  }
  log()->info("{}: installing dravimor@{}\u2026", P, target);
  // Written before the install, so a process killed mid-install leaves "installing", which
  // read_update_status_outcome counts as unfinished.
  write_update_status("installing", Json{{"target_version", target}});
  if (app) base::emit(*app, base::UpdateInstalling{target});
  // Taken before npm runs. Whatever the outcome, deep_validate_config is given this snapshot to
  // restore configuration keys the install may have lost.
  auto snapshot = base::snapshot_config("pre-update");
  auto outcome = install_version(target);
  bool result = false;
  if (!outcome.ok) {
    if (outcome.launched) {
      log()->warn("{}: npm install failed: {}", P, outcome.error);
    } else {
      log()->warn("{}: failed to run npm: {}", P, outcome.error);
    }
    // A failed install also drops the schedule. It is not tried again at the next start, only
    // through retry_pending_update, which finds the target in the failed status written below.
    remove_pending();
    if (snapshot) (void)base::deep_validate_config(*snapshot);
    write_update_status("failed", Json{{"error", outcome.error}, {"target_version", target}});
  } else {
    write_install_record();
    base::stamp_config_meta_version();
    auto version = base::dravimor_cli_version().value_or("");
    log()->info("{}: success \u2014 now at {}", P, version);
    if (snapshot) log_restore(P, base::deep_validate_config(*snapshot), true);
    base::inject_vault_env_to_config();
    base::normalize_dravimor_config();
    base::kill_rogue_dravimor();
    base::disable_standalone_dravimor_gateway();
    // The schedule is removed only after the configuration steps, so an interruption before this
    // point leaves it in place for the next start.
    remove_pending();
    write_update_status("success", Json{{"target_version", target}, {"version", version}});
    result = true;
  }
  if (app) base::emit(*app, base::UpdateComplete{result});
  return result;
}

common::Result<bool> retry_pending_update(app::App& app) {
  constexpr const char* P = "retry_pending_update";
  std::optional<std::string> target;
  // The target comes from detail.target_version in the status file; both the failed and the
  // installing statuses written by these routines carry it.
  if (auto text = common::read_file(update_status_path())) {
    if (auto doc = common::parse_lenient(*text); doc && doc->is_object()) {
      auto detail = doc->find("detail");
      if (detail != doc->end() && detail->is_object()) {
        auto v = detail->find("target_version");
        if (v != detail->end() && v->is_string()) target = v->get<std::string>();
      }
    }
  }
  if (!target) return common::Error{"No target version found in update status"};
  if (!is_exact_version(*target)) {
    return common::Error{"Invalid target version \"" + *target + "\" in update status"};
  }
  InstallGuard guard;
  if (!guard.owns()) {
    return common::Error{
        "Setup or an update of Dravimor is already running. Try again when it "
        "has finished."};
  }
  log()->info("{}: retrying install of dravimor@{}", P, *target);
  write_update_status("installing", Json{{"retry", true}, {"target_version", *target}});
  base::emit(app, base::UpdateInstalling{*target});
  auto snapshot = base::snapshot_config("pre-retry-update");
  auto outcome = install_version(*target);
  if (!outcome.ok) {
    // Never left at "installing": the status always says how the attempt ended.
    if (snapshot) (void)base::deep_validate_config(*snapshot);
    write_update_status(
        "failed", Json{{"error", outcome.error}, {"retry", true}, {"target_version", *target}});
    base::emit(app, base::UpdateComplete{false});
    // launched picks the message: npm could not be run, or npm ran and the install failed.
    if (!outcome.launched) return common::Error{"Failed to run npm: " + outcome.error};
    log()->warn("{}: npm install failed: {}", P, outcome.error);
    return common::Error{"npm install failed: " + outcome.error};
  }
  write_install_record();
  base::stamp_config_meta_version();
  auto version = base::dravimor_cli_version().value_or("");
  log()->info("{}: success \u2014 now at {}", P, version);
  if (snapshot) log_restore(P, base::deep_validate_config(*snapshot), false);
  base::inject_vault_env_to_config();
  base::normalize_dravimor_config();
  base::kill_rogue_dravimor();
  write_update_status("success", Json{{"target_version", *target}, {"version", version}});
  // Unlike the start-up path, a retry also stages the plugin again and makes sure the service is
  // running.
  base::ensure_plugin_staged(app);
  (void)base::ensure_service_running(app);
  base::emit(app, base::UpdateComplete{true});
  log()->info("{}: update complete, services restarted", P);
  return true;
}

Json get_dravimor_update_status() {
  auto version = base::dravimor_cli_version();
  // The log shows the version as Some("x") or as None.
  log()->info("dravimor_update_status: installed={} (registry check disabled — hard-pinned)",
              version ? "Some(\"" + *version + "\")" : std::string("None"));
  // Only installed_version varies: no registry is asked, so update_available is always false and
  // checked_at_ms is always 0.
  return Json{{"checked_at_ms", 0},
              {"error", nullptr},
              {"installed_version", version ? Json(*version) : Json(nullptr)},
              {"registry_latest", nullptr},
              {"source", "hard-pinned"},
              {"stale_cache", false},
              {"update_available", false}};
}

common::Result<std::string> check_dravimor_version() {
  auto version = base::dravimor_cli_version();
  // A CLI version that cannot be read counts as not installed.
  if (!version) return common::Error{"dravimor not installed"};
  return *version;
}

}  // namespace commands::setup
