// Finding programs the way a shell would: the folders of PATH, in order.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

// The folders named in PATH, in order; empty entries left out.
std::vector<std::filesystem::path> path_dirs();

// A regular file we may execute.
bool is_executable_file(const std::filesystem::path& path);

// The first executable `name` in `dirs`.
std::optional<std::filesystem::path> find_in(const std::vector<std::filesystem::path>& dirs,
                                             std::string_view name);

// Every executable `name` on PATH, in PATH's order, each path once.
std::vector<std::filesystem::path> find_all_on_path(std::string_view name);

}  // namespace platform
