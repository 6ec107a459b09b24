/*
 * Finds programs on PATH: splits PATH into folders and checks each for a regular executable file,
 * returning the first match or every distinct match in PATH order.
 */
#include "platform/path_search.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace platform {

namespace fs = std::filesystem;

std::vector<fs::path> path_dirs() {
  std::vector<fs::path> dirs;
  const char* path = std::getenv("PATH");
  if (!path) return dirs;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    auto part = rest.substr(0, colon);
    // Empty entries, as in "/bin::/usr/bin", are skipped rather than taken as the current folder.
    if (!part.empty()) dirs.emplace_back(std::string(part));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  // The regular-file test excludes directories; access checks execute permission for the real uid.
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> find_in(const std::vector<fs::path>& dirs, std::string_view name) {
  for (const auto& dir : dirs) {
    auto candidate = dir / std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<fs::path> find_all_on_path(std::string_view name) {
  std::vector<fs::path> found;
  for (const auto& dir : path_dirs()) {
    auto candidate = dir / std::string(name);
    if (!is_executable_file(candidate)) continue;
    // A folder listed twice on PATH yields its match once.
    if (std::find(found.begin(), found.end(), candidate) == found.end()) found.push_back(candidate);
  }
  return found;
}

}  // namespace platform
