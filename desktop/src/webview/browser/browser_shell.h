#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "common/result.h"
#include "webview/asset_server.h"
#include "webview/shell.h"

namespace shell {

// The port the pages are served on unless set otherwise. It stays the same between runs, as
// the pages' origin and with it their local storage depend on it.
inline constexpr std::uint16_t kDefaultBrowserPort = 7524;

struct BrowserShellOptions {
  AssetServer assets;
  // Where run() prints the "QUENMARLE_URL=..." line; nothing when null. A window other than
  // the start-up ones that is created or shown again is printed there too, as
  // "QUENMARLE_WINDOW=<label> <URL of its page>", and one hidden as
  // "QUENMARLE_WINDOW_HIDDEN=<label>": whoever drives the browser opens or forgets that page.
  std::ostream* url_out = nullptr;
  // 0: any free port. When this one is taken (after a short wait for a previous instance to let
  // go of it), any free port is used and the log says so.
  std::uint16_t port = 0;
  // The app's own data folder: the sign-in secret a restart hands to the next instance, and
  // the files a page saves until it downloads them. Empty: neither.
  std::filesystem::path data_dir;
  // Started by a restart: the handed-over secret, when there is one, is this run's sign-in.
  bool restarting = false;
};

// The browser backend: the pages and the bridge over HTTP on 127.0.0.1, behind a per-run
// secret. Listens from construction on.
class BrowserShell : public Shell {
 public:
  virtual std::uint16_t port() const = 0;
  // The one-time login URL that sets the session cookie.
  virtual std::string login_url() const = 0;
};

common::Result<std::unique_ptr<BrowserShell>> make_browser_shell(BrowserShellOptions options);

}  // namespace shell
