#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "desktop_ui/app_config.h"
#include "webview/invocation.h"

namespace shell {

// The application's main window; the other windows are overlays.
inline constexpr std::string_view kMainWindow = "main";

struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TraySpec {
  std::string tooltip;
  std::vector<TrayMenuItem> items;
  // The item a click on the icon itself triggers where the tray has no click of its own
  // (status indicators only offer a secondary activation bound to a menu item).
  std::string icon_item;
};

struct Position {
  int x = 0;
  int y = 0;
};

struct Monitor {
  int width = 0;  // physical pixels
  int height = 0;
  double scale = 1.0;
};

// What the application hands the shell. Every hook runs on the shell's main (event-loop)
// thread.
struct Hooks {
  // Runs once when the loop is ready.
  std::function<void()> setup;
  // A page called a native command; false when the name is unknown (the shell then answers
  // "Command <name> not found").
  std::function<bool(Invocation)> command;
  // A window was asked to close (by the user or a page); true keeps it open.
  std::function<bool(const std::string& label)> close_requested;
  std::function<void(const std::string& item_id)> tray_menu;
  // The tray icon was activated (a double click), where the tray reports that by itself.
  std::function<void()> tray_activated;
  // The loop's final exit event.
  std::function<void()> exit;
};

// The web-view shell: windows by label, events to every page, command calls from pages, tray,
// dialogs, links, the event loop. Every member may be called from any thread unless said
// otherwise; work that belongs to the loop's thread is carried there.
class Shell {
 public:
  virtual ~Shell() = default;

  virtual std::string_view backend_name() const = 0;

  // Before run().
  virtual void set_hooks(Hooks hooks) = 0;

  // Runs the event loop on the calling thread until exit() is asked for; creates the windows
  // marked for start-up, runs the setup hook, and returns the exit code after the exit hook.
  virtual int run() = 0;
  virtual void exit(int code) = 0;
  // Runs `fn` on the loop's thread.
  virtual void post(std::function<void()> fn) = 0;

  virtual common::Status create_window(const desktop_ui::WindowConfig& config,
                                       std::optional<Position> position) = 0;
  virtual bool has_window(std::string_view label) = 0;
  virtual common::Status show_window(std::string_view label) = 0;
  virtual common::Status hide_window(std::string_view label) = 0;
  virtual common::Status unminimize_window(std::string_view label) = 0;
  virtual common::Status focus_window(std::string_view label) = 0;
  virtual common::Status minimize_window(std::string_view label) = 0;
  virtual common::Status toggle_maximize_window(std::string_view label) = 0;
  virtual common::Status start_drag_window(std::string_view label) = 0;
  // A close request, answered through the close hook like the user's.
  virtual common::Status request_close_window(std::string_view label) = 0;
  // The application's default window icon; false when the shell has none.
  virtual bool has_default_icon() const = 0;
  virtual common::Status set_window_icon_to_default(std::string_view label) = 0;

  virtual std::optional<Monitor> primary_monitor() = 0;

  // Sends an event to every page of every window; returns at once.
  virtual common::Status emit(std::string_view event, const common::Json& payload) = 0;

  // The tray icon (with the default icon) and its menu; clicks go to the tray hooks.
  virtual common::Status create_tray(const TraySpec& spec) = 0;

  // File dialogs answer through the responder: the chosen path(s), or null when cancelled.
  virtual void dialog_save(const common::Json& options, Responder responder) = 0;
  virtual void dialog_open(const common::Json& options, Responder responder) = 0;

  virtual common::Status open_url(const std::string& url) = 0;

  // Blocks until the user closes the box.
  virtual void message_box(const std::string& caption, const std::string& text) = 0;

  // Called once before the application starts its next instance and ends this one: whatever
  // the pages need to find their way to the new instance.
  virtual void prepare_restart() {}
};

// Event names the shell accepts: ASCII letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);

// Whether a page in `window` may have `url` opened in the system's handler, by a call or by
// following a link: the window's grant for "shell:open_url" and the link pattern. The error
// is the text a call is answered with.
common::Status may_open_url(std::string_view window, std::string_view url);

// Routes one call from a page: the shell's own operations ("shell:...") within the window's
// grants, the application's commands through the command hook, and the "not found" answer.
void route_call(Shell& shell, const Hooks& hooks, Invocation invocation);

}  // namespace shell
