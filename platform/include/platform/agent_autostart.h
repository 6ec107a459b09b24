// Another program's login autostart on Linux: XDG autostart entries and systemd user units.
#pragma once

#include <string>

namespace platform {

// Marks "$XDG_CONFIG_HOME/autostart/<name>.desktop" Hidden=true, which desktops honour as
// "do not start". True when an entry was changed.
bool disable_autostart_entry(const std::string& name);

// Whether the unit file exists in the user's unit folder.
bool user_unit_present(const std::string& unit);

// Runs "systemctl --user enable|disable <unit>" when the unit file exists in the user's unit
// folder. True when systemctl ran and succeeded; false (without running anything) otherwise.
bool set_user_unit_enabled(const std::string& unit, bool enabled);

}  // namespace platform
