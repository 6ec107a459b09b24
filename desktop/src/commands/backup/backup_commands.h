// The Backup screen's package commands and the front end's file helpers.
#pragma once

#include "commands/backup/identity_package.h"

namespace app {
class App;
class CommandTable;
}  // namespace app

namespace commands::backup {

void register_backup_commands(app::CommandTable& table);

// The policy service as this app supervises it.
ServiceControl supervised_service(app::App& app);

}  // namespace commands::backup
