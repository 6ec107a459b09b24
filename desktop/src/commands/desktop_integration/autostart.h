#pragma once

namespace commands {

// Registers the running executable for login autostart; failures are logged only.
void register_autostart();
void unregister_autostart();
bool autostart_enabled();

}  // namespace commands
