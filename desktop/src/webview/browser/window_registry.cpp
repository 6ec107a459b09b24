/*
 * Keeps each window label's visibility and page under one mutex and reports windows that appear or
 * disappear as text lines for whoever drives the browser. Each announcement is written after
 * mutex_ is released, through its own out_mutex_, because announce_shown locks mutex_ again.
 * window_of_page separately maps a request's Referer to a label.
 */
#include "webview/browser/window_registry.h"

#include "webview/browser/http_text.h"
#include "webview/shell.h"

namespace shell::browser {

std::optional<std::string> window_of_page(std::string_view referer, std::string_view origin) {
  if (origin.empty() || !referer.starts_with(origin)) return std::nullopt;
  std::string_view target = referer.substr(origin.size());
  if (target.empty()) target = "/";
  if (!target.starts_with('/')) return std::nullopt;
  target = path_of(target.substr(0, target.find('#')));
  // "/settings/" and "/settings" are matched alike; "/" itself stays.
  if (target.size() > 1 && target.ends_with('/')) target.remove_suffix(1);
  auto path = percent_decoded(target);
  if (!path) return std::nullopt;
  for (const auto& w : desktop_ui::app_config().windows) {
    std::string_view page = w.page;
    // A page "/settings.html" matches both "/settings.html" and "/settings".
    if (*path == page || (page.ends_with(".html") && *path == page.substr(0, page.size() - 5))) {
      return std::string(w.label);
    }
  }
  return std::string(kMainWindow);
}

common::Status WindowRegistry::create(const desktop_ui::WindowConfig& config) {
  {
    std::lock_guard lock(mutex_);
    auto [it, added] = windows_.emplace(std::string(config.label), config.visible);
    // A duplicate label is refused and leaves the earlier page untouched.
    if (!added) {
      return common::Error{"a window with the label " + std::string(config.label) +
                           " already exists"};
    }
    pages_[std::string(config.label)] = std::string(config.page);
  }
  // Start-up windows are left out, as the URL line run() prints covers them.
  if (!config.create_at_startup && config.visible) announce_shown(config.label);
  return {};
}

bool WindowRegistry::has(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.count(std::string(label)) > 0;
}

common::Status WindowRegistry::known(std::string_view label) {
  if (!has(label)) return common::Error{"window not found: " + std::string(label)};
  return {};
}

common::Status WindowRegistry::set_visible(std::string_view label, bool visible) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return common::Error{"window not found: " + std::string(label)};
    changed = it->second != visible;
    it->second = visible;
  }
  // Only real changes are announced, and never for the main window.
  if (changed && label != kMainWindow) {
    if (visible) {
      announce_shown(label);
    } else {
      announce("QUENMARLE_WINDOW_HIDDEN=" + std::string(label));
    }
  }
  return {};
}

void WindowRegistry::forget(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
  }
  announce("QUENMARLE_WINDOW_HIDDEN=" + label);
}

void WindowRegistry::announce_shown(std::string_view label) {
  std::string page;
  {
    std::lock_guard lock(mutex_);
    page = pages_[std::string(label)];
  }
  announce("QUENMARLE_WINDOW=" + std::string(label) + " " + origin_ + page);
}

void WindowRegistry::announce(const std::string& line) {
  if (!out_) return;
  // The separate lock keeps lines from different threads whole; std::endl flushes each one at
  // once.
  std::lock_guard lock(out_mutex_);
  *out_ << line << std::endl;
}

}  // namespace shell::browser
