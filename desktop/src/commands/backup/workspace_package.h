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

// One of the folder names never packed in an extra folder, in any case.
bool is_excluded_dir(std::string_view name);

// (on disk relative to the workspace, archive name)
using FilePair = std::pair<std::filesystem::path, std::string>;

std::vector<FilePair> core_identity_files();
// The memory folder's files as the export packs them.
std::vector<FilePair> list_workspace_memory_files();
// The files an export of the folder would pack, links not followed.
std::uint64_t count_importable_files(const std::filesystem::path& dir);

common::Json list_immortality_optional_folders();
// The PackageExportResult, "left_out": [{path, kind: "folder"|"file", reason}] for what the
// rules kept out (the first 200) and "left_out_total".
common::Result<common::Json> export_immortality_package(const std::filesystem::path& target_dir,
                                                        const std::vector<std::string>& extras);
common::Result<common::Json> validate_immortality_package(const std::filesystem::path& zip_path);
common::Result<common::Json> import_immortality_package(const std::filesystem::path& zip_path,
                                                        const std::string& conflict_mode);

}  // namespace commands::backup
