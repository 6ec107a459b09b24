// The browser backend's windows: the browser's tabs, kept as labels with their page and
// whether they are shown. Whoever drives the browser learns of a window to open or forget
// from the lines written to `out`.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop_ui/app_config.h"

namespace shell::browser {

// The window whose page made a request, from the page address the browser sends with it (its
// Referer): a window's page, or the main page, which answers every other path of ours.
// Nothing for no address of `origin`.
std::optional<std::string> window_of_page(std::string_view referer, std::string_view origin);

class WindowRegistry {
 public:
  explicit WindowRegistry(std::ostream* out) : out_(out) {}

  // The origin the pages are served from, for the announced URLs.
  void set_origin(std::string origin) { origin_ = std::move(origin); }

  common::Status create(const desktop_ui::WindowConfig& config);
  bool has(std::string_view label);
  // An error naming the label when there is no such window.
  common::Status known(std::string_view label);
  common::Status set_visible(std::string_view label, bool visible);
  // The window is gone (closed): "QUENMARLE_WINDOW_HIDDEN=<label>".
  void forget(const std::string& label);

  // Writes one line to `out` (nothing when it is null).
  void announce(const std::string& line);

 private:
  void announce_shown(std::string_view label);

  std::ostream* out_;
  std::string origin_;
  std::mutex mutex_;
  std::map<std::string, bool> windows_;
  std::map<std::string, std::string> pages_;
  std::mutex out_mutex_;
};

}  // namespace shell::browser
