#pragma once

#include <filesystem>
#include <memory>

#include "common/result.h"
#include "webview/browser/browser_shell.h"
#include "webview/shell.h"

namespace shell {

struct GtkShellOptions {
  AssetServer assets;
  // The web view's profile (local storage, caches).
  std::filesystem::path data_dir;
};

// The desktop backend: GTK windows with WebKitGTK views, pages from the "quenmarle" scheme, a
// script-message bridge, a tray icon. Must be made and run on the main thread.
common::Result<std::unique_ptr<Shell>> make_gtk_shell(GtkShellOptions options);

}  // namespace shell
