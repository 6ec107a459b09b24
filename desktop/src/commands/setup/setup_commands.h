#pragma once

#include <functional>

#include "commands/setup/first_run.h"

namespace app {
class App;
class CommandTable;
}  // namespace app

namespace commands {

// First-run setup, its status and the licence agreement, existing and legacy installations,
// updates of the agent platform, the version check and the data clean-up.
struct SetupPorts {
  setup::ApplyDefaultRules apply_default_rules;  // the rules subsystem's defaults
  std::function<void(app::App&)> stop_gateway;   // the supervision's gateway stop
};
void register_setup_commands(app::CommandTable& table, const SetupPorts& ports);

}  // namespace commands
