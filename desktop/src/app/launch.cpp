/*
 * Works out how the desktop app starts: where the web view keeps its data, whether its caches must
 * go after a version change, which shell backend to use and which port the browser backend takes.
 * Each helper reads only its arguments, the platform folders or files under the folder it is
 * given, so the caller decides the order.
 */
#include "app/launch.h"

#include <charconv>
#include <iostream>

#include "app/logging.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/text.h"
#include "desktop_ui/app_config.h"
#include "platform/app_folders.h"
#include "platform/known_folders.h"
#include "webview/browser/browser_shell.h"
#include "window_process/protocol.h"

namespace app {

std::filesystem::path webview_data_dir() {
  if (auto folders = platform::known_folders()) {
    return folders->local_app_data / std::string(desktop_ui::app_config().identifier);
  }
  // Used when the platform reports no known folders.
  return platform::app_data_dir();
}

void clear_webview_cache_on_upgrade(const std::filesystem::path& dir, std::string_view version) {
  auto marker = dir / ".last-ui-version";
  auto text = common::read_file(marker);
  // A missing or unreadable marker counts as no recorded version; trimming keeps a trailing
  // newline in the file from forcing a clear on every start.
  std::string old(text ? common::trim_ascii_space(*text) : std::string_view());
  if (old == version) return;
  for (const char* name : {"Cache", "Code Cache"}) {
    auto folder = window_process::profile_dir(dir) / name;
    std::error_code ec;
    // symlink_status detects a link without following it; missing folders are skipped.
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) continue;
    std::filesystem::remove_all(folder, ec);
    if (ec) {
      std::cerr << "Failed to clear webview cache " << folder.string() << ": " << ec.message()
                << std::endl;
    }
  }
  // The marker is written whatever happened to the removals, so the clear runs at most once per
  // version change.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  (void)common::write_file_atomic(marker, version);
  log()->info("Cleared WebView2 cache for upgrade {} -> {}", old, version);
}

Backend choose_backend(const std::vector<std::string>& args, const char* backend_env,
                       const char* display) {
  for (const auto& a : args) {
    if (a == "--backend=browser") return Backend::Browser;
    if (a == "--backend=gtk") return Backend::Gtk;
  }
  if (backend_env && std::string_view(backend_env) == "browser") return Backend::Browser;
  // An empty DISPLAY counts as none: DISPLAY "" with no flag and no QUENMARLE_BACKEND gives
  // Browser.
  return display && *display ? Backend::Gtk : Backend::Browser;
}

common::Result<std::uint16_t> choose_browser_port(const char* port_env) {
  if (!port_env || !*port_env) return shell::kDefaultBrowserPort;
  std::string_view text(port_env);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars rejects signs, empty text and overflow, and the end check rejects trailing text:
  // "8080" gives 8080, "80x" and "70000" give the error, "0" passes.
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) {
    return common::Error{"QUENMARLE_BROWSER_PORT is not a port number: \"" + std::string(text) +
                         "\""};
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace app
