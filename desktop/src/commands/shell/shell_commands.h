#pragma once

namespace app {
class CommandTable;
}

namespace commands {

// close_app, restart_app, autostart, background notice, frontend_log.
void register_shell_commands(app::CommandTable& table);

// e2e_emit: only present when QUENMARLE_E2E=1, for the browser end-to-end tests.
void register_e2e_commands(app::CommandTable& table);

}  // namespace commands
