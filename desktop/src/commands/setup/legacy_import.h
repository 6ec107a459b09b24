// Taking over the personality, memories, prompts and documents of an agent installation that
// ran before this application, into the managed workspace.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace commands::setup {

struct LegacyEntry {
  std::string relative_path;  // forward slashes; also the path inside the workspace
  std::filesystem::path absolute_path;
};

// <profile>/.dravimor and <profile>/.dravimor-dev.
std::vector<std::filesystem::path> legacy_roots();

// The importable files under `root` (canonicalised first); links that lead out of it are
// not followed.
std::vector<LegacyEntry> legacy_listing(const std::filesystem::path& root);

common::Json scan_legacy_dravimor();
common::Result<common::Json> import_legacy_dravimor(const std::string& root_path,
                                                    const std::string& conflict_mode);
void log_legacy_consent(const std::string& decision);

}  // namespace commands::setup
