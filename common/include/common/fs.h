#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common {

// Writes to a temp file beside the target, fsyncs it, renames it over the target and fsyncs
// the folder, so a crash leaves either the old or the new file. The temp file's name is the
// target's name followed by `temp_suffix`.
Status write_file_atomic(const std::filesystem::path& target, std::string_view data,
                         std::optional<std::filesystem::perms> mode = {},
                         std::string_view temp_suffix = ".tmp");

Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace common
