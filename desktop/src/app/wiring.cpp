/*
 * Builds the shell's hook table. Each hook is a lambda that forwards to the matching handler in
 * webview_hooks or to the dispatcher. App and dispatcher are captured by reference, so both must
 * outlive the shell that holds the hooks.
 */
#include "app/wiring.h"

#include "app/app_handle.h"
#include "app/dispatcher.h"
#include "app/panic.h"
#include "app/webview_hooks.h"

namespace app {

shell::Hooks make_hooks(App& app, Dispatcher& dispatcher,
                        std::function<void(const std::string&)> on_setup_failure) {
  shell::Hooks hooks;
  // The app is marked running only after setup succeeds. On failure the callback, when one was
  // given, gets the chained error text, and the app is not marked.
  hooks.setup = [&app, fail = std::move(on_setup_failure)] {
    auto done = setup_app(app);
    if (done) {
      mark_app_running();
    } else if (fail) {
      fail(common::chained_text(done.error()));
    }
  };
  hooks.command = [&dispatcher](shell::Invocation inv) {
    return dispatcher.dispatch(std::move(inv));
  };
  hooks.close_requested = [&app](const std::string& label) {
    return handle_close_requested(app, label);
  };
  hooks.tray_menu = [&app](const std::string& id) { handle_tray_menu_event(app, id); };
  hooks.tray_activated = [&app] { handle_tray_activated(app); };
  hooks.exit = [] { handle_exit_event(); };
  return hooks;
}

}  // namespace app
