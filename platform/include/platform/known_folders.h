#pragma once

#include <filesystem>
#include <optional>

#include "common/result.h"

namespace platform {

// The per-user folders the programs build their paths on. On Linux both application-data
// folders are the XDG data home; the product folders under them have different names.
struct KnownFolders {
  std::filesystem::path profile;
  std::filesystem::path local_app_data;
  std::filesystem::path roaming_app_data;
};

// Nothing when the home folder cannot be found; callers then use fallback_root().
std::optional<KnownFolders> known_folders();

// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else ~/.config; nothing
// when the home folder cannot be found.
std::optional<std::filesystem::path> config_home();

// Where per-user data goes when the known folders cannot be looked up: the home from the
// password database, else a private folder "quenmarle-<uid>" in the temp folder (made 0700,
// refused when another user owns it). Empty when even that fails.
std::filesystem::path fallback_root();
// The same, with the reason when it fails.
common::Result<std::filesystem::path> resolve_fallback_root();

}  // namespace platform
