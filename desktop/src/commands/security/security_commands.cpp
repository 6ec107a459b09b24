#include "commands/security/security_commands.h"

#include "app/command_table.h"
#include "commands/security/policy_rules.h"

namespace commands {

using app::Exec;
namespace sec = commands::security;

void register_security_commands(app::CommandTable& table) {
  table.add("apply_fresh_install_defaults", Exec::Async,
            [] { return sec::apply_fresh_install_defaults(); });
  table.add("check_stale_rules", Exec::Async, [] { return sec::check_stale_rules(); });
  table.add("remap_stale_rules", Exec::Async, [] { return sec::remap_stale_rules(); });
  table.add("reset_to_defaults", Exec::Async, [] { return sec::reset_to_defaults(); });
}

}  // namespace commands
