/*
 * Shows, positions and closes the two overlay windows through the shell, and registers the
 * commands the UI calls for them. Showing looks a window up by label under a per-label lock and
 * reuses it when it exists. Otherwise it creates the window from the app's window configuration,
 * at the position computed for the primary monitor.
 */
#include "commands/overlays/overlay_commands.h"

#include <cmath>
#include <mutex>

#include "app/app_handle.h"
#include "app/command_table.h"
#include "desktop_ui/app_config.h"

namespace commands::overlays {

namespace {

// Two overlapping show calls would both find no window; the second must find the first's.
std::mutex& creation_mutex(std::string_view label) {
  static std::mutex prompt;
  static std::mutex reminder;
  // Any label other than the prompt overlay's shares the reminder lock.
  return label == kPromptOverlay ? prompt : reminder;
}

}  // namespace

bool is_overlay(std::string_view label) {
  return label == kPromptOverlay || label == kReminderOverlay;
}

shell::Position overlay_position(std::string_view label, const std::optional<shell::Monitor>& m) {
  const auto* config = desktop_ui::find_window(label);
  const auto fallback = config && config->fallback_position ? *config->fallback_position
                                                            : desktop_ui::LogicalPosition{80, 80};
  // Without a monitor or a bottom-right offset the configured fallback is used; without any
  // configuration, 80,80.
  if (!m || !config || !config->offset_from_bottom_right) return {fallback.x, fallback.y};
  const double scale = m->scale > 0 ? m->scale : 1.0;
  // Physical size divided by scale gives logical size, with a non-positive scale taken as 1:
  // 2560x1440 at scale 2 is 1280x720, so an offset of 400x300 places the window at 880,420.
  const double x = static_cast<double>(m->width) / scale - config->offset_from_bottom_right->width;
  const double y =
      static_cast<double>(m->height) / scale - config->offset_from_bottom_right->height;
  return {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))};
}

common::Status show_overlay(shell::Shell& shell, std::string_view label) {
  std::lock_guard lock(creation_mutex(label));
  // Reuse ignores failures of show, unminimize and focus and still reports success.
  if (shell.has_window(label)) {
    (void)shell.show_window(label);
    (void)shell.unminimize_window(label);
    (void)shell.focus_window(label);
    return {};
  }
  const auto* config = desktop_ui::find_window(label);
  if (!config) return common::Error{"no window configuration for " + std::string(label)};
  // The window is created while the lock is still held, so a concurrent show finds it.
  return shell.create_window(*config, overlay_position(label, shell.primary_monitor()));
}

void close_overlay(shell::Shell& shell, std::string_view label) {
  if (shell.has_window(label)) (void)shell.request_close_window(label);
}

void register_overlay_commands(app::CommandTable& table) {
  using app::App;
  using app::AppArg;
  using app::Exec;
  table.add(
      "show_prompt_overlay", Exec::Async,
      [](App& a) { return show_overlay(a.shell(), kPromptOverlay); }, AppArg{});
  table.add(
      "close_prompt_overlay", Exec::Sync, [](App& a) { close_overlay(a.shell(), kPromptOverlay); },
      AppArg{});
  table.add(
      "show_reminder_overlay", Exec::Async,
      [](App& a) { return show_overlay(a.shell(), kReminderOverlay); }, AppArg{});
  table.add(
      "close_reminder_overlay", Exec::Sync,
      [](App& a) { close_overlay(a.shell(), kReminderOverlay); }, AppArg{});
}

}  // namespace commands::overlays
