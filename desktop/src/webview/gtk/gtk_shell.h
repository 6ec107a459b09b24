#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "webview/asset_server.h"
#include "webview/shell.h"

namespace shell {

struct GtkShellOptions {
  AssetServer assets;
  // The web view's profile (local storage, caches).
  std::filesystem::path data_dir;
  // The hidden main window gave its page back (true), or has one again (false): whatever
  // that page watches is the application's to watch meanwhile. On the loop's thread.
  std::function<void(bool released)> main_page_released;
  // The window process's program (by default the one beside ours, else the build's).
  std::filesystem::path window_program;
};

// The desktop backend: GTK windows and a tray icon here; the windows' pages (WebKitGTK, from
// the "quenmarle" scheme, with a script-message bridge) in a window process that runs while
// some window has a page. Must be made and run on the main thread.
common::Result<std::unique_ptr<Shell>> make_gtk_shell(GtkShellOptions options);

}  // namespace shell
