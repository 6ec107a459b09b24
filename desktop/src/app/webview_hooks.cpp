/*
 * Handles the shell's life-cycle events. Setup builds the tray and the main-window icon, clears
 * any advanced-mode marker and hands the rest of start-up to the task runtime. Close requests hide
 * windows instead of closing them, and tray clicks and menu items show the main window, stop the
 * gateway or quit. Quitting and the loop's exit event both run cleanup_on_exit, which kills the
 * tracked children and then the orphans on the configured ports. Restart kills the children,
 * launches a detached new instance and exits.
 */
#include "app/webview_hooks.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include "app/app_handle.h"
#include "app/hidden_prompt_watch.h"
#include "app/logging.h"
#include "app/subsystems.h"
#include "app/task_runtime.h"
#include "base/events.h"
#include "commands/desktop_integration/background_notice.h"
#include "commands/overlays/overlay_commands.h"
#include "common/log.h"
#include "platform/app_folders.h"
#include "platform/port_owners.h"
#include "platform/process.h"

namespace app {

namespace {

std::string prefixed(std::string_view text) {
  return std::string(kSetupLogPrefix) + std::string(text);
}

}  // namespace

common::Status setup_app(App& app) {
  auto& shell = app.shell();
  log()->info(prefixed("creating system tray…"));
  // The tray needs the default icon, so setup fails before anything is made; the error goes back
  // to the setup hook.
  if (!shell.has_default_icon()) return common::Error{"no default window icon for the tray"};
  shell::TraySpec tray{
      "Quenmarle",
      {{"show", "Open Quenmarle"}, {"stop_gateway", "Stop Gateway"}, {"quit", "Quit Quenmarle"}},
      "show"};
  if (auto made = shell.create_tray(tray); !made) return made;
  log()->info(prefixed("system tray created"));

  // A missing main window or a failed icon only logs a warning, and setup goes on.
  if (!shell.has_window("main")) {
    log()->warn(prefixed("could not find 'main' webview window for icon"));
  } else if (auto set = shell.set_window_icon_to_default("main"); set) {
    log()->info(prefixed("window icon set from default_window_icon"));
  } else {
    log()->warn(prefixed("FAILED to set window icon: ") + common::chained_text(set.error()));
  }

  log()->info(prefixed("reading velmoran config…"));
  log()->info(prefixed("auto-starting velmoran-service sidecar…"));

  // Advanced mode never survives a start-up. symlink_status looks at the marker itself, so even a
  // dangling link named advanced_mode is found and removed, which returns the app to protected
  // mode.
  auto marker = platform::app_data_dir() / "advanced_mode";
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(marker, ec))) {
    log()->info(prefixed(
        "advanced_mode marker found on startup — clearing for safety (defaults to protected)"));
    std::filesystem::remove(marker, ec);
  }

  // The rest of start-up runs on the task runtime, so setup returns at once. App is captured by
  // reference and must outlive the task.
  app.runtime().spawn([&app] { startup_task(app); });
  log()->info("webview setup complete");
  return {};
}

bool handle_close_requested(App& app, const std::string& label) {
  // The notice explains that closing the main window leaves the app in the tray; an overlay
  // closing itself (or being closed) says nothing about that and must not use it up.
  const bool notice =
      !commands::overlays::is_overlay(label) && !commands::is_background_notice_shown();
  if (notice) {
    base::emit(app, base::ShowBackgroundNotice{});
    commands::dismiss_background_notice();
  }
  // The page may be given back as it hides: the notice is among what it keeps.
  (void)app.shell().hide_window(label);
  // Always true, so every close request is cancelled and the window is only hidden.
  return true;
}

void handle_tray_activated(App& app) {
  auto& shell = app.shell();
  if (!shell.has_window("main")) return;
  (void)shell.show_window("main");
  (void)shell.focus_window("main");
}

void handle_tray_menu_event(App& app, const std::string& item_id) {
  auto& shell = app.shell();
  if (item_id == "show") {
    if (!shell.has_window("main")) return;
    (void)shell.show_window("main");
    (void)shell.unminimize_window("main");
    (void)shell.focus_window("main");
  } else if (item_id == "stop_gateway") {
    // Runs on the task runtime, so the menu handler returns without waiting for the gateway to
    // stop.
    app.runtime().spawn([&app] { stop_gateway_only(app); });
  } else if (item_id == "quit") {
    // The children are killed before app.exit is asked to end the loop.
    cleanup_on_exit();
    app.exit(0);
  }
}

void handle_main_page_released(App& app, bool released) {
  // A single watch for the whole process, built with the app of the first call; later calls only
  // switch it on or off.
  static HiddenPromptWatch watch(app);
  watch.set_active(released);
}

void handle_exit_event() {
  log()->info("RunEvent::Exit — cleaning up child processes");
  cleanup_on_exit();
}

void cleanup_on_exit() {
  log()->info("cleanup_on_exit: killing child processes…");
  kill_gateway_child([] { log()->info("cleanup_on_exit: killing gateway child"); });
  kill_service_child([] { log()->info("cleanup_on_exit: killing service child"); });
  // Only this instance's own ports, and only our user's processes: another program or
  // another instance may listen on the default ones.
  kill_orphans_on_configured_ports();
  log()->info("cleanup_on_exit: done");
}

void restart_app(App& app) {
  log()->info("restart_app: preparing graceful restart…");
  app.shell().prepare_restart();
  kill_gateway_child([] { log()->info("restart_app: killing managed gateway child"); });
  kill_service_child([] { log()->info("restart_app: killing managed service child"); });
  // Waits a fixed half second after the kills before the new instance is launched.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto exe = platform::current_exe();
  if (!exe) {
    log()->warn("restart_app: could not determine current exe path");
    base::emit(app, base::RestartFailed{"Could not determine application path"});
    return;
  }
  std::error_code ec;
  auto canonical = std::filesystem::canonical(*exe, ec);
  // Falls back to the unresolved path when canonicalisation fails.
  std::filesystem::path path = ec ? *exe : canonical;
  log()->info("restart_app: launching {}", path.string());
  // The new instance keeps this one's backend, whatever display it finds.
  auto spawned = platform::spawn_detached(
      {path.string(), "--restarting", "--backend=" + std::string(app.shell().backend_name())});
  // On failure the front end gets RestartFailed and this instance keeps running, although its
  // children have already been killed.
  if (!spawned) {
    log()->error("restart_app: failed to spawn new instance: {}",
                 common::chained_text(spawned.error()));
    base::emit(app, base::RestartFailed{"Failed to launch new instance: " +
                                        common::chained_text(spawned.error())});
    return;
  }
  log()->info("restart_app: new instance spawned (PID {})", *spawned);
  // Exits only once the new instance has started and its PID is known.
  app.exit(0);
}

}  // namespace app
