#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace app {

class App;

// The word naming the web-view shell in the setup log lines.
inline constexpr std::string_view kSetupLogPrefix = "webview setup: ";

// Setup hook: tray, main-window icon, advanced-mode marker, start-up task.
common::Status setup_app(App& app);

// A close request hides the window instead (the first time with the background notice).
// Returns true: the close is cancelled.
bool handle_close_requested(App& app, const std::string& label);

void handle_tray_activated(App& app);
void handle_tray_menu_event(App& app, const std::string& item_id);

// The hidden main window gave its page back (true) or has one again (false).
void handle_main_page_released(App& app, bool released);

// The loop's final exit event.
void handle_exit_event();

// Kills the managed children and whatever still listens on the product's ports. Safe to repeat.
void cleanup_on_exit();

// The body of the restart_app command.
void restart_app(App& app);

}  // namespace app
