/*
 * Registers eight asynchronous commands in the application's command table: the rule, health,
 * repair, security-fix and audit commands. The parameterless rule and health commands are wrapped
 * in lambdas. The fix and audit lambdas capture their functions from `ports` by copy, so the table
 * keeps them after `ports` goes out of scope.
 */
#include "commands/security/security_commands.h"

#include "app/command_table.h"
#include "commands/security/audit.h"
#include "commands/security/health.h"
#include "commands/security/policy_rules.h"
#include "commands/security/security_fix.h"

namespace commands {

using app::App;
using app::AppArg;
using app::Exec;
namespace sec = commands::security;

void register_security_commands(app::CommandTable& table, const SecurityPorts& ports) {
  table.add("apply_fresh_install_defaults", Exec::Async,
            [] { return sec::apply_fresh_install_defaults(); });
  table.add("check_stale_rules", Exec::Async, [] { return sec::check_stale_rules(); });
  table.add("remap_stale_rules", Exec::Async, [] { return sec::remap_stale_rules(); });
  table.add("reset_to_defaults", Exec::Async, [] { return sec::reset_to_defaults(); });
  table.add("system_health_check", Exec::Async, [] { return sec::system_health_check(); });
  // The table supplies the App and the "component" text argument; restart_gateway keeps its
  // default empty value.
  table.add("repair_system_component", Exec::Async, &sec::repair_system_component, AppArg{},
            app::Text{"component"});
  table.add(
      "run_security_fix", Exec::Async,
      [steps = ports.fix_steps](App& a) { return sec::run_security_fix(a, steps); }, AppArg{});
  table.add(
      "run_security_audit", Exec::Async,
      [report = ports.version_report](App& a) { return sec::run_security_audit(a, report); },
      AppArg{});
}

}  // namespace commands
