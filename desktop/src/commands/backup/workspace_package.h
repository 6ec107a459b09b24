// The workspace ("Immortality") package: the agent's core documents, its memory folder and
// the workspace folders the user picks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace commands::backup {

std::filesystem::path workspace_root();

// True only for one of the ten excluded folder names, exactly.
bool is_excluded_dir(std::string_view name);

// (on disk relative to the workspace, archive name)
using FilePair = std::pair<std::filesystem::path, std::string>;

std::vector<FilePair> core_identity_files();
std::vector<FilePair> list_workspace_memory_files();
// Regular files below the open folder `dir_fd`, found at `relative` in the workspace, their
// names prefixed "<prefix>/". The walk goes by descriptor: every subfolder is opened from its
// parent without following a link, so it never leaves the folder or loops.
void collect_files_at(int dir_fd, const std::filesystem::path& relative, const std::string& prefix,
                      std::vector<FilePair>& out);
// Regular files at any depth, links not followed.
std::uint64_t count_importable_files(const std::filesystem::path& dir);

common::Json list_immortality_optional_folders();
common::Result<common::Json> export_immortality_package(const std::filesystem::path& target_dir,
                                                        const std::vector<std::string>& extras);
common::Result<common::Json> validate_immortality_package(const std::filesystem::path& zip_path);
common::Result<common::Json> import_immortality_package(const std::filesystem::path& zip_path,
                                                        const std::string& conflict_mode);

}  // namespace commands::backup
