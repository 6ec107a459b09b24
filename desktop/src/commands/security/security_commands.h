#pragma once

#include <functional>

#include "commands/security/security_fix.h"
#include "common/json.h"
#include "common/result.h"

namespace app {
class App;
class CommandTable;
}  // namespace app

namespace commands {

// What the security commands use of other subsystems; the composition root fills it.
struct SecurityPorts {
  security::SecurityFixSteps fix_steps;
  std::function<common::Json()> version_report;  // the version consistency report
  // Restarts a running gateway so that it reads a repaired token.
  std::function<common::Status(app::App&)> restart_gateway;
  // Our running gateway re-reads its config and plugins in the same process.
  std::function<common::Status(app::App&)> reload_gateway;
};

// The rule, health, repair, security-fix and audit commands.
void register_security_commands(app::CommandTable& table, const SecurityPorts& ports);

}  // namespace commands
