#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace common::detail {

enum class ReplaceStep { Create, Write, Flush, Rename };

struct ReplaceFailure {
  ReplaceStep step;
  int error;  // errno
};

// Writes `data` to `temp`, flushes it to the device and renames it over `target`; the temp
// file stays behind after a failure. Shared by the atomic file writers.
std::optional<ReplaceFailure> replace_via_temp(const std::filesystem::path& target,
                                               const std::filesystem::path& temp,
                                               std::string_view data,
                                               std::optional<std::filesystem::perms> mode);

}  // namespace common::detail
