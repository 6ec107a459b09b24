/*
 * Binds the Backup screen's commands and the file helpers to their implementations on the command
 * table. Only get_supabase_config is Sync. Only the identity import gets a handle on the running
 * service. supervised_service packs stop, running check, launch, an optional gateway restart and
 * the memory sync into a ServiceControl, and the app is captured by reference.
 */
#include "commands/backup/backup_commands.h"

#include "app/command_table.h"
#include "base/service/service_supervisor.h"
#include "commands/backup/file_helpers.h"
#include "commands/backup/identity_package.h"
#include "commands/backup/workspace_package.h"

namespace commands::backup {

ServiceControl supervised_service(app::App& app, const BackupPorts& ports) {
  // Stays empty when no restart port is given, so the ServiceControl then carries no restart.
  base::GatewayRestart restart;
  // Copies the port and holds the app by reference, so this ServiceControl must not outlive the
  // app.
  if (ports.restart_gateway) restart = [&app, r = ports.restart_gateway] { return r(app); };
  // Aggregate initialisation: the five values go to ServiceControl's members in their declared
  // order.
  return ServiceControl{[&app] { return base::stop_service(app); },
                        [] { return base::service_running(); },
                        [&app] { return base::launch_service(app); }, std::move(restart),
                        ports.sync_memory_to_workspace};
}

void register_backup_commands(app::CommandTable& table, const BackupPorts& ports) {
  using app::Exec;
  // Packages read and write whole stores and folders: never on the loop's thread.
  table.add(
      "export_identity_package", Exec::Async,
      [](const std::string& target_dir, const std::string& confirm) {
        return export_identity_package(target_dir, confirm);
      },
      app::Text{"targetDir"}, app::Text{"confirmText"});
  table.add("get_identity_export_default_dir", Exec::Async,
            [] { return get_identity_export_default_dir(); });
  table.add(
      "validate_identity_package", Exec::Async,
      [](const std::string& zip) { return validate_identity_package(zip); }, app::Text{"zipPath"});
  table.add(
      "import_identity_package", Exec::Async,
      [ports](const std::string& zip, const std::string& mode,
              std::reference_wrapper<app::App> app) {
        // Builds a new ServiceControl on each call, from the app the table passes and the ports
        // copied at registration.
        return import_identity_package(zip, mode, supervised_service(app.get(), ports));
      },
      app::Text{"zipPath"}, app::Text{"conflictMode"}, app::AppArg{});
  table.add(
      "export_immortality_package", Exec::Async,
      [](const std::string& target_dir, const std::vector<std::string>& extras) {
        // The extra folders arrive as a text list under "extraFolders".
        return export_immortality_package(target_dir, extras);
      },
      app::Text{"targetDir"}, app::TextList{"extraFolders"});
  table.add("list_immortality_optional_folders", Exec::Async,
            [] { return list_immortality_optional_folders(); });
  table.add(
      "validate_immortality_package", Exec::Async,
      [](const std::string& zip) { return validate_immortality_package(zip); },
      app::Text{"zipPath"});
  table.add(
      "import_immortality_package", Exec::Async,
      [](const std::string& zip, const std::string& mode) {
        // Unlike the identity import, this import is given no service control.
        return import_immortality_package(zip, mode);
      },
      app::Text{"zipPath"}, app::Text{"conflictMode"});
  // write_file refuses any path that was not chosen in a save dialog.
  table.add(
      "write_file", Exec::Async,
      [](const std::string& path, const std::string& content) { return write_file(path, content); },
      app::Text{"path"}, app::Text{"content"});
  table.add(
      "export_to_downloads", Exec::Async,
      [](const std::string& name, const std::string& content) {
        // Takes a bare file name only; names with folder parts are refused.
        return export_to_downloads(name, content);
      },
      app::Text{"filename"}, app::Text{"content"});
  // Sync: it only reads environment variables and build-time values.
  table.add("get_supabase_config", Exec::Sync, [] { return get_supabase_config(); });
}

}  // namespace commands::backup
