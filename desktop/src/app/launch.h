#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace app {

// The web view's data folder: the application identifier under the local data folder.
std::filesystem::path webview_data_dir();

// Removes the web view's caches when the recorded UI version differs from `version`, then
// records `version`. Failures are reported and start-up goes on.
void clear_webview_cache_on_upgrade(const std::filesystem::path& dir, std::string_view version);

enum class Backend { Gtk, Browser };

// "--backend=gtk|browser" wins; then QUENMARLE_BACKEND=browser; without an X display (a
// Wayland session's X server included), browser: the windows embed their pages over X.
Backend choose_backend(const std::vector<std::string>& args, const char* backend_env,
                       const char* display);

// The browser backend's port from QUENMARLE_BROWSER_PORT ("0": any free port); the stable
// default when unset. An error names a value that is not a port.
common::Result<std::uint16_t> choose_browser_port(const char* port_env);

// Entry of dravimor-velmoran-app; returns the process's exit code.
int run(int argc, char** argv);

}  // namespace app
