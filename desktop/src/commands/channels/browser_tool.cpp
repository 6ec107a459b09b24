#include "commands/channels/browser_tool.h"

#include <cstdlib>

#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/json_file.h"
#include "base/events.h"
#include "commands/channels/config_edit.h"
#include "commands/channels/logging.h"
#include "common/text.h"
#include "platform/app_folders.h"
#include "platform/known_folders.h"
#include "platform/process.h"

namespace channels {

namespace {

using namespace std::chrono_literals;

// One limit for the whole install: fetching the pinned package and the engine download.
constexpr auto kInstallLimit = 300s;

bool chromium_present(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (common::lossy_utf8(it->path().filename().string()).starts_with("chromium-")) return true;
  }
  return false;
}

common::Json setup_status(std::string_view status, std::string_view message) {
  return base::to_json(base::BrowserSetupStatus{std::string(status), std::string(message)});
}

std::string trimmed(const std::string& bytes) {
  return std::string(common::trim_unicode_space(common::lossy_utf8(bytes)));
}

}  // namespace

std::string get_browser_driver() {
  auto file = base::read_json_file(base::agent_config_path());
  if (file.state != base::ReadState::Ok) return "dravimor";
  const auto* profile = base::find_path(file.doc, {"browser", "defaultProfile"});
  if (!profile || !profile->is_string()) return "dravimor";
  if (*profile != "user") return profile->get<std::string>();
  const auto* driver = base::find_path(file.doc, {"browser", "profiles", "user", "driver"});
  return driver && driver->is_string() ? driver->get<std::string>() : "dravimor";
}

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

std::filesystem::path browser_engine_dir() {
  auto folders = platform::known_folders();
  auto base = folders ? folders->local_app_data : platform::fallback_root();
  return base / "ms-playwright";
}

std::filesystem::path playwright_cli_path() {
  if (const char* v = std::getenv("QUENMARLE_PLAYWRIGHT_CLI"); v && *v) return v;
  return platform::app_data_dir() / (std::string("playwright-") + kPlaywrightVersion) /
         "node_modules" / "playwright-core" / "cli.js";
}

common::Result<common::Json> ensure_playwright_installed(const Ports& ports) {
  log()->info("ensure_playwright_installed: checking for Playwright chromium…");
  const auto engine = browser_engine_dir();
  if (chromium_present(engine)) {
    log()->info("ensure_playwright_installed: chromium already present at {}",
                base::path_text(engine));
    return setup_status("already_installed", "Browser automation is ready");
  }
  log()->info("ensure_playwright_installed: chromium not found — installing…");
  base::emit(ports.emit,
             base::BrowserSetupStatus{"installing",
                                      "Downloading browser engine… this may take a few minutes."});
  const auto deadline = std::chrono::steady_clock::now() + kInstallLimit;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  };
  const auto cli = playwright_cli_path();
  std::error_code ec;
  if (!std::filesystem::exists(cli, ec)) {
    // The pinned release into its own folder; its install scripts are not run.
    const auto folder = cli.parent_path().parent_path().parent_path();
    std::filesystem::create_directories(folder, ec);
    auto fetched =
        platform::run_captured({ports.locate_npm(), "install", "--prefix", folder.string(),
                                "--no-audit", "--no-fund", "--ignore-scripts", "--loglevel=error",
                                std::string("playwright-core@") + kPlaywrightVersion},
                               left());
    if (!fetched) return common::caused_by("Failed to run browser installer", fetched.error());
    if (fetched->timed_out) {
      return common::Error{
          "Browser engine installation timed out (5 minutes). Check your internet connection and "
          "try again."};
    }
    if (fetched->exit_code != 0) {
      return common::Error{"Browser engine installation failed: " + trimmed(fetched->stderr_text)};
    }
  }
  auto node = ports.locate_node();
  if (!node) return common::Error{"Failed to run browser installer: Node.js was not found"};
  auto run = platform::run_captured({*node, cli.string(), "install", "chromium"}, left(),
                                    {{"PLAYWRIGHT_BROWSERS_PATH", engine.string()}});
  if (!run) {
    log()->warn("ensure_playwright_installed: spawn failed: {}", common::chained_text(run.error()));
    return common::caused_by("Failed to run browser installer", run.error());
  }
  if (run->timed_out) {
    return common::Error{
        "Browser engine installation timed out (5 minutes). Check your internet connection and try "
        "again."};
  }
  if (run->exit_code != 0) {
    auto err = trimmed(run->stderr_text);
    auto out = trimmed(run->stdout_text);
    log()->warn("ensure_playwright_installed: failed — stderr={}, stdout={}", err, out);
    return common::Error{"Browser engine installation failed: " + (err.empty() ? out : err)};
  }
  if (!chromium_present(engine)) {
    log()->warn("ensure_playwright_installed: installer exited 0 but left no chromium engine");
    return common::Error{
        "Browser engine installation failed: the installer finished but no "
        "Chromium engine is in " +
        base::path_text(engine)};
  }
  log()->info("ensure_playwright_installed: installation succeeded");
  const base::BrowserSetupStatus done{"installed", "Browser engine installed successfully"};
  base::emit(ports.emit, done);
  return base::to_json(done);
}

}  // namespace channels
