// The Backup screen's package commands and the front end's file helpers.
#pragma once

#include <functional>

#include "commands/backup/identity_package.h"
#include "common/result.h"

namespace app {
class App;
class CommandTable;
}  // namespace app

namespace commands::backup {

// What the backup commands use of other subsystems; the composition root fills it.
struct BackupPorts {
  // Restarts a running gateway so that it takes the restored service's token and address.
  std::function<common::Status(app::App&)> restart_gateway;
  // Rewrites the memory export in the workspace after memory.db is restored.
  std::function<void()> sync_memory_to_workspace;
};

void register_backup_commands(app::CommandTable& table, const BackupPorts& ports);

// The policy service and the gateway as this app supervises them.
ServiceControl supervised_service(app::App& app, const BackupPorts& ports);

}  // namespace commands::backup
