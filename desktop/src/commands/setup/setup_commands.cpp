/*
 * Fills the command table with the setup commands. Each entry binds a command name and an Exec
 * mode to a handler, followed by argument specs that feed the handler's parameters in order:
 * AppArg passes the App, and Text, Flag, OptText and OptFlag pass named arguments. Most handlers
 * just forward to the setup functions. Two of them capture values taken from SetupPorts when the
 * table is filled, so the table no longer needs the ports object after this call.
 */
#include "commands/setup/setup_commands.h"

#include "app/app_handle.h"
#include "app/command_table.h"
#include "commands/setup/cleanup.h"
#include "commands/setup/existing_install.h"
#include "commands/setup/first_run.h"
#include "commands/setup/legacy_import.h"
#include "commands/setup/setup_status.h"
#include "commands/setup/update_files.h"
#include "commands/setup/updates.h"
#include "commands/setup/version_check.h"

namespace commands {

using app::App;
using app::AppArg;
using app::Exec;
namespace su = commands::setup;

void register_setup_commands(app::CommandTable& table, const SetupPorts& ports) {
  // The defaults are computed once, here, from ports.apply_default_rules and copied into the
  // lambda, so every run_setup call reuses that same value.
  table.add(
      "run_setup", Exec::Async,
      [defaults = su::fresh_install_defaults(ports.apply_default_rules)](App& a) {
        return su::run_setup(a, defaults);
      },
      AppArg{});
  table.add("get_setup_status", Exec::Async, [] { return su::get_setup_status(); });
  table.add("accept_eula", Exec::Async, [] { return su::accept_eula(); });
  table.add("get_eula_status", Exec::Sync, [] { return su::get_eula_status(); });
  table.add("managed_install_health", Exec::Async, [] { return su::managed_install_health(); });
  table.add("detect_existing_dravimor", Exec::Async,
            [] { return su::to_json(su::detect_existing_dravimor()); });

  table.add("scan_legacy_dravimor", Exec::Async, [] { return su::scan_legacy_dravimor(); });
  table.add("import_legacy_dravimor", Exec::Async, &su::import_legacy_dravimor,
            app::Text{"rootPath"}, app::Text{"conflictMode"});
  table.add("log_legacy_consent", Exec::Sync, &su::log_legacy_consent, app::Text{"decision"});

  table.add("get_update_settings", Exec::Async, [] { return su::get_update_settings(); });
  table.add("set_auto_update", Exec::Async, &su::set_auto_update, app::Flag{"enabled"});
  table.add("defer_update", Exec::Async, [] { return su::defer_update(); });
  table.add("get_update_status_file", Exec::Sync, [] { return su::get_update_status_file(); });
  // Resets the status file to idle; this handler returns nothing.
  table.add("clear_update_status_file", Exec::Async, [] { su::set_update_status_idle(); });

  table.add("update_dravimor", Exec::Async, &su::update_dravimor, AppArg{},
            app::OptText{"targetVersion"});
  table.add("retry_pending_update", Exec::Async, &su::retry_pending_update, AppArg{});
  table.add(
      "get_dravimor_update_status", Exec::Async,
      [](const std::optional<bool>&) { return su::get_dravimor_update_status(); },
      app::OptFlag{"forceRefresh"});
  table.add("check_dravimor_version", Exec::Async, [] { return su::check_dravimor_version(); });
  table.add("version_consistency_check", Exec::Async,
            [] { return su::version_consistency_check(); });
  // stop_gateway is copied out of ports into the lambda, and the clean-up receives it as its means
  // of stopping the gateway; the AppArg and the two flags fill the App and the two bools in that
  // order.
  table.add(
      "cleanup_velmoran_data", Exec::Async,
      [stop_gateway = ports.stop_gateway](App& a, bool remove_dravimor, bool remove_data) {
        return su::cleanup_velmoran_data(a, remove_dravimor, remove_data, stop_gateway);
      },
      AppArg{}, app::Flag{"removeDravimor"}, app::Flag{"removeData"});
}

}  // namespace commands
