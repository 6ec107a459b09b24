// The Backup screen's package commands and the front end's file helpers.
#pragma once

namespace app {
class CommandTable;
}

namespace commands::backup {

void register_backup_commands(app::CommandTable& table);

}  // namespace commands::backup
