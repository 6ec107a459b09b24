#pragma once

#include <filesystem>
#include <functional>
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

// Test seam: called with the temp file's path once it is complete and flushed, right before
// it is renamed over the target (crash tests kill the process here). Empty: no hook.
void set_before_replace_hook(std::function<void(const std::filesystem::path& temp)> hook);

Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace common
