#pragma once

#include <functional>

namespace app {
class App;
class CommandTable;
}  // namespace app

namespace commands {

// What closing and restarting use of the application's exit path; the composition root
// fills it.
struct DesktopIntegrationPorts {
  std::function<void()> cleanup_on_exit;
  std::function<void(app::App&)> restart_app;
};

// close_app, restart_app, autostart, background notice, frontend_log.
void register_desktop_integration_commands(app::CommandTable& table,
                                           const DesktopIntegrationPorts& ports);

// e2e_emit: only present when QUENMARLE_E2E=1, for the browser end-to-end tests.
void register_e2e_commands(app::CommandTable& table);

}  // namespace commands
