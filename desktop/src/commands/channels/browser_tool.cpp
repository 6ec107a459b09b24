/*
 * Reads and rewrites which browser driver the agent config selects, and installs the pinned
 * Playwright package and its Chromium engine for the managed profile. ensure_playwright_installed
 * runs under one process-wide lock and returns early when a complete engine is already present.
 * Otherwise it installs the npm package, unless QUENMARLE_PLAYWRIGHT_CLI is set or the installer's
 * marker already exists, and then runs the Playwright CLI to download Chromium. Each step writes
 * into a fresh sibling folder from fresh_sibling, is checked, and only then replaces the live
 * folder through swap_in. Both runs share one 300-second deadline and go through run_installer.
 */
#include "commands/channels/browser_tool.h"

#include <cstdlib>
#include <mutex>

#include "base/agent_platform/agent_cli.h"
#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/browser_engine.h"
#include "base/agent_platform/json_file.h"
#include "base/events.h"
#include "base/supervision/run_output.h"
#include "commands/channels/checks.h"
#include "commands/channels/config_edit.h"
#include "commands/channels/logging.h"
#include "common/fs.h"
#include "common/random.h"
#include "common/text.h"
#include "platform/app_folders.h"
#include "platform/known_folders.h"

namespace channels {

namespace {

using namespace std::chrono_literals;

// One limit for the whole install: fetching the pinned package and the engine download.
constexpr auto kInstallLimit = 300s;

namespace fs = std::filesystem;

// The engine's own mark of a finished extraction; a folder without it is half an engine.
constexpr const char* kEngineComplete = "INSTALLATION_COMPLETE";
// Ours, written into the installer's folder once npm finished.
constexpr const char* kInstallerComplete = ".quenmarle-installed";

// symlink_status is used so that a symlink carrying the marker's name does not count; any error
// reads as not a file.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// True when some entry of `dir` whose name begins "chromium-" holds the engine's completion
// marker. A missing or unreadable `dir` gives false, because the loop stops at the first iterator
// error.
bool chromium_present(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (common::lossy_utf8(it->path().filename().string()).starts_with("chromium-") &&
        is_file(it->path() / kEngineComplete)) {
      return true;
    }
  }
  return false;
}

// A fresh sibling folder of `target` for one install, left-overs of a killed one removed first.
fs::path fresh_sibling(const fs::path& target) {
  std::error_code ec;
  // For a target `playwright-1.49.1` the prefix is `playwright-1.49.1.installing-`, and the fresh
  // folder gets that prefix plus 8 random alphanumerics.
  const std::string prefix = target.filename().string() + ".installing-";
  // Errors from creating, scanning and removing are all ignored, and the path is returned whether
  // or not it could be made.
  fs::create_directories(target.parent_path(), ec);
  // Every earlier `.installing-` folder of this target is removed; the caller's mutex keeps this
  // from deleting the folder of an install that is still running.
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) {
      std::error_code gone;
      fs::remove_all(it->path(), gone);
    }
  }
  auto fresh = target.parent_path() / (prefix + common::random_alnum(8));
  fs::create_directories(fresh, ec);
  return fresh;
}

// Puts the finished `fresh` folder where `target` was, whole; what was there goes.
common::Status swap_in(const fs::path& fresh, const fs::path& target) {
  std::error_code ec;
  // The live folder is parked as `<name>.replaced`, which is cleared first so that a leftover from
  // an interrupted swap cannot block the rename.
  const auto old = target.parent_path() / (target.filename().string() + ".replaced");
  fs::remove_all(old, ec);
  // A missing target is not an error, because a first install has nothing to park.
  if (fs::exists(fs::symlink_status(target, ec))) {
    fs::rename(target, old, ec);
    if (ec) return common::Error{"replacing " + base::path_text(target), ec.message()};
  }
  fs::rename(fresh, target, ec);
  if (ec) {
    auto failed = common::Error{"placing " + base::path_text(target), ec.message()};
    std::error_code back;
    // The parked folder is renamed back and its own error is ignored, so the previous install
    // stays in place; removing `fresh` is left to the caller.
    fs::rename(old, target, back);
    return failed;
  }
  // Removing the parked copy is best effort, since the swap has already succeeded.
  fs::remove_all(old, ec);
  return {};
}

// The installer runs npm's and the platform's packages, which the agent may have changed: in
// the sandbox, writing only into `install_folder`, or not at all.
common::Result<base::CliRunResult> run_installer(
    std::string program, std::vector<std::string> args, const fs::path& install_folder,
    std::chrono::milliseconds limit, std::vector<std::pair<std::string, std::string>> env = {}) {
  // Packs the program, its arguments, environment and time limit together with the Npm sandbox
  // role and the one folder it may write, then runs it with only_contained set.
  base::CliCommand command;
  command.program = std::move(program);
  command.args = std::move(args);
  command.env = std::move(env);
  command.timeout = limit;
  command.sandbox = base::SandboxRole::Npm;
  command.install_folder = install_folder;
  base::CliRunHooks hooks;
  hooks.only_contained = true;
  return base::run_cli_command_with(command, hooks);
}

// Builds the same {status, message} shape that is emitted as progress, here as the returned JSON.
common::Json setup_status(std::string_view status, std::string_view message) {
  return base::to_json(base::BrowserSetupStatus{std::string(status), std::string(message)});
}

}  // namespace

// Falls back to "dravimor" when the config cannot be read or browser.defaultProfile is missing or
// not a string. Any profile other than "user" is itself the answer, while "user" resolves to
// browser.profiles.user.driver. Example: defaultProfile "user" with driver "existing-session"
// returns "existing-session".
std::string get_browser_driver() {
  auto file = base::read_json_file(base::agent_config_path());
  if (file.state != base::ReadState::Ok) return "dravimor";
  const auto* profile = base::find_path(file.doc, {"browser", "defaultProfile"});
  if (!profile || !profile->is_string()) return "dravimor";
  if (*profile != "user") return profile->get<std::string>();
  const auto* driver = base::find_path(file.doc, {"browser", "profiles", "user", "driver"});
  return driver && driver->is_string() ? driver->get<std::string>() : "dravimor";
}

// Edits the config through edit_config, and an error returned by the lambda aborts the edit and is
// passed back. True selects the "user" profile with driver "existing-session", replacing any
// earlier user entry. False selects "dravimor" and only looks up profiles, so a config without a
// profiles object keeps having none.
common::Result<std::string> set_browser_driver(bool use_existing_session) {
  auto edited = edit_config([&](common::Json& doc) -> common::Status {
    auto* browser = base::object_member(doc, "browser");
    if (!browser) return common::Error{"browser is not an object"};
    if (use_existing_session) {
      (*browser)["defaultProfile"] = "user";
      auto* profiles = base::object_member(*browser, "profiles");
      if (!profiles) return common::Error{"profiles is not an object"};
      (*profiles)["user"] = common::Json{{"driver", "existing-session"}};
      log()->info("set_browser_driver: switched to existing-session (user's Chrome)");
    } else {
      (*browser)["defaultProfile"] = "dravimor";
      auto* profiles = base::find_member(*browser, "profiles");
      if (profiles && profiles->is_object()) profiles->erase("user");
      log()->info("set_browser_driver: switched to dravimor (managed Chromium)");
    }
    return {};
  });
  if (!edited) return edited.error();
  return std::string("ok");
}

std::filesystem::path playwright_cli_path() {
  // An empty variable falls through to the installed script, just as an unset one does.
  if (const char* v = std::getenv("QUENMARLE_PLAYWRIGHT_CLI"); v && *v) return v;
  return playwright_installer_dir() / "node_modules" / "playwright-core" / "cli.js";
}

std::filesystem::path playwright_installer_dir() {
  // Because the version is part of the folder name, a new kPlaywrightVersion gets a new folder
  // without the marker, so it is installed beside an older version rather than over it.
  return platform::app_data_dir() / (std::string("playwright-") + kPlaywrightVersion);
}

common::Result<common::Json> ensure_playwright_installed(const Ports& ports) {
  // Two clicks must not clear each other's fresh folders.
  static std::mutex one_install;
  std::lock_guard lock(one_install);
  log()->info("ensure_playwright_installed: checking for Playwright chromium…");
  // A complete engine ends the call here, before the installer folder is even checked.
  const auto engine = base::browser_engine_dir();
  if (chromium_present(engine)) {
    log()->info("ensure_playwright_installed: chromium already present at {}",
                base::path_text(engine));
    return setup_status("already_installed", "Browser automation is ready");
  }
  log()->info("ensure_playwright_installed: chromium not found — installing…");
  // Progress is emitted only when a download is actually going to happen.
  base::emit(ports.emit,
             base::BrowserSetupStatus{"installing",
                                      "Downloading browser engine… this may take a few minutes."});
  // One deadline covers both runs, and left() hands each run the time that remains. Example: an
  // npm step taking 120s leaves the engine download about 180s.
  const auto deadline = std::chrono::steady_clock::now() + kInstallLimit;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  };
  const common::Error timed_out{
      "Browser engine installation timed out (5 minutes). Check your internet connection and try "
      "again."};
  const auto cli = playwright_cli_path();
  // Only a wholly unset variable makes the install pinned; when it is set, the npm step is skipped
  // and that CLI is used as it is.
  const bool pinned = std::getenv("QUENMARLE_PLAYWRIGHT_CLI") == nullptr;
  // The npm step runs whenever the marker is absent, which is also the case after an earlier
  // attempt that was killed before swap_in.
  if (pinned && !is_file(playwright_installer_dir() / kInstallerComplete)) {
    // The pinned release into a fresh folder, swapped in once npm finished: a killed install
    // leaves nothing that reads as done. Its install scripts are not run.
    const auto fresh = fresh_sibling(playwright_installer_dir());
    auto fetched = run_installer(
        ports.locate_npm(),
        {"install", "--prefix", fresh.string(), "--no-audit", "--no-fund", "--ignore-scripts",
         "--loglevel=error", std::string("playwright-core@") + kPlaywrightVersion},
        fresh, left());
    std::error_code ec;
    // A failed run removes its fresh folder before the error is chosen, so no half-installed
    // folder is left beside the target.
    if (!fetched || fetched->timed_out || fetched->exit_code != 0) fs::remove_all(fresh, ec);
    if (!fetched) return common::caused_by("Failed to run browser installer", fetched.error());
    if (fetched->timed_out) return timed_out;
    if (fetched->exit_code != 0) {
      return common::Error{"Browser engine installation failed: " +
                           base::run_error_text(*fetched, base::StdoutInError::Always)};
    }
    // The marker goes into the fresh folder before the swap, so a folder placed by swap_in already
    // carries it.
    if (auto w = common::write_file_atomic(fresh / kInstallerComplete, kPlaywrightVersion); !w) {
      fs::remove_all(fresh, ec);
      return common::caused_by("Failed to run browser installer", w.error());
    }
    if (auto placed = swap_in(fresh, playwright_installer_dir()); !placed) {
      fs::remove_all(fresh, ec);
      return common::caused_by("Failed to run browser installer", placed.error());
    }
  }
  // Node is required only for the engine step; the npm step above never checks for it.
  auto node = ports.locate_node();
  if (!node) return common::Error{"Failed to run browser installer: Node.js was not found"};
  // The engine, too, into a fresh folder that replaces the engine folder only when complete.
  const auto fresh = fresh_sibling(engine);
  // PLAYWRIGHT_BROWSERS_PATH points the download into the fresh folder, which is also the folder
  // passed to the sandbox as writable.
  auto run = run_installer(*node, {cli.string(), "install", "chromium"}, fresh, left(),
                           {{"PLAYWRIGHT_BROWSERS_PATH", fresh.string()}});
  std::error_code ec;
  // A run that exits 0 but leaves no marked chromium- folder is treated as failed, and its folder
  // is removed like that of any other failure.
  if (!run || run->timed_out || run->exit_code != 0 || !chromium_present(fresh)) {
    fs::remove_all(fresh, ec);
  }
  if (!run) {
    log()->warn("ensure_playwright_installed: spawn failed: {}", common::chained_text(run.error()));
    return common::caused_by("Failed to run browser installer", run.error());
  }
  if (run->timed_out) return timed_out;
  if (run->exit_code != 0) {
    auto why = base::run_error_text(*run, base::StdoutInError::Always);
    log()->warn("ensure_playwright_installed: failed ({}): {}", exit_status_text(run->exit_code),
                why);
    return common::Error{"Browser engine installation failed: " + why};
  }
  if (!chromium_present(fresh)) {
    log()->warn("ensure_playwright_installed: installer exited 0 but left no complete engine");
    return common::Error{
        "Browser engine installation failed: the installer finished but left no complete "
        "Chromium engine"};
  }
  // The whole engine folder is replaced, so anything else that was kept in it goes with the old
  // copy.
  if (auto placed = swap_in(fresh, engine); !placed) {
    fs::remove_all(fresh, ec);
    return common::caused_by("Browser engine installation failed", placed.error());
  }
  log()->info("ensure_playwright_installed: installation succeeded");
  // The same status is both emitted and returned on success.
  const base::BrowserSetupStatus done{"installed", "Browser engine installed successfully"};
  base::emit(ports.emit, done);
  return base::to_json(done);
}

}  // namespace channels
