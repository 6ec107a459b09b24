#pragma once

#include <functional>

#include "commands/security/security_fix.h"
#include "common/json.h"

namespace app {
class CommandTable;
}

namespace commands {

// What the security commands use of other subsystems; the composition root fills it.
struct SecurityPorts {
  security::SecurityFixSteps fix_steps;
  std::function<common::Json()> version_report;  // the version consistency report
};

// The rule, health, repair, security-fix and audit commands.
void register_security_commands(app::CommandTable& table, const SecurityPorts& ports);

}  // namespace commands
