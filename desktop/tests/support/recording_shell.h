/*
 * Implements the shell with no windows: window, tray and dialog calls succeed and do nothing, and
 * post runs its function at once. Emit appends each event under the mutex and wakes waiters, so
 * tests can read the events back in order, wait for one matching a predicate, or check for an
 * exact payload.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "webview/shell.h"

namespace testing_support {

// A shell without windows that keeps every event sent to the pages, in order.
class RecordingShell : public shell::Shell {
 public:
  using Event = std::pair<std::string, common::Json>;

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Waits until an event named `name` whose payload satisfies `match` was sent.
  template <typename Match>
  bool wait_for(const std::string& name, Match match,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mutex_);
    // The predicate runs again after every emit and scans all kept events, so events sent before
    // the call also satisfy it.
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& [n, p] : events_) {
        if (n == name && match(p)) return true;
      }
      return false;
    });
  }
  // The payload must equal the given one exactly.
  bool saw(const std::string& name, const common::Json& payload) const {
    std::lock_guard lock(mutex_);
    for (const auto& [n, p] : events_) {
      if (n == name && p == payload) return true;
    }
    return false;
  }

  std::string_view backend_name() const override { return "recording"; }
  void set_hooks(shell::Hooks) override {}
  int run() override { return 0; }
  void exit(int) override {}
  // Runs the function inline on the calling thread, with no queueing.
  void post(std::function<void()> fn) override { fn(); }
  common::Status create_window(const desktop_ui::WindowConfig&,
                               std::optional<shell::Position>) override {
    return {};
  }
  // Reports no window as existing even after create_window.
  bool has_window(std::string_view) override { return false; }
  common::Status show_window(std::string_view) override { return {}; }
  common::Status hide_window(std::string_view) override { return {}; }
  common::Status unminimize_window(std::string_view) override { return {}; }
  common::Status focus_window(std::string_view) override { return {}; }
  common::Status minimize_window(std::string_view) override { return {}; }
  common::Status toggle_maximize_window(std::string_view) override { return {}; }
  common::Status start_drag_window(std::string_view) override { return {}; }
  common::Status request_close_window(std::string_view) override { return {}; }
  bool has_default_icon() const override { return false; }
  common::Status set_window_icon_to_default(std::string_view) override { return {}; }
  std::optional<shell::Monitor> primary_monitor() override { return std::nullopt; }
  // Recording happens under the lock; the notify comes after the lock is released.
  common::Status emit(std::string_view event, const common::Json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), payload);
    }
    cv_.notify_all();
    return {};
  }
  common::Status create_tray(const shell::TraySpec&) override { return {}; }
  void dialog_save(const common::Json&, shell::Responder) override {}
  void dialog_open(const common::Json&, shell::Responder) override {}
  common::Status open_url(const std::string&) override { return {}; }
  void message_box(const std::string&, const std::string&) override {}

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace testing_support
