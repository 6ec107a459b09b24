#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace platform {

// Login autostart as an XDG autostart entry: "quenmarle.desktop" in $XDG_CONFIG_HOME/autostart
// (default ~/.config/autostart). Empty when no home folder is known.
std::filesystem::path autostart_entry_path();

// The entry's text for `exe`: the path quoted and escaped as desktop entries require.
std::string autostart_entry_text(const std::filesystem::path& exe);

// Writes (or replaces) the entry so that it starts `exe`.
common::Status write_autostart_entry(const std::filesystem::path& exe);

// Removes the entry; a missing entry is not an error.
common::Status remove_autostart_entry();

// Whether an entry exists, whatever it names.
bool autostart_entry_exists();

}  // namespace platform
