// Snapshots of the agent configuration taken before an update, and the check afterwards that
// puts back what the update lost.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace base {

struct ConfigValidationReport {
  std::vector<std::string> restored;
  bool ok = true;
  std::vector<std::string> failed;

  common::OrderedJson to_json() const;
};

std::filesystem::path snapshot_dir();

// "config.<label>.<ms>.json" in the snapshot folder; the five newest names are kept (never
// the one just taken). Nothing when there was no configuration or the copy failed.
std::optional<std::filesystem::path> snapshot_config(std::string_view label);

// Restores missing critical keys and env members from the snapshot, or the whole file when
// it is missing or no longer JSON.
ConfigValidationReport deep_validate_config(const std::filesystem::path& snapshot);

bool is_config_snapshot_name(const std::filesystem::path& path);
std::vector<std::filesystem::path> list_config_snapshots(const std::filesystem::path& folder);

}  // namespace base
