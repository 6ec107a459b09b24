/*
 * Finds whether a regular file with two or more hard links is the same file as a protected one,
 * and returns that file's path. It first compares the service's listed files directly. It then
 * walks the service's own folders, comparing every regular file, and last the guarded folders,
 * comparing only names that match an immutable pattern. All the walks share one budget of 20000
 * entries, so a large early folder can leave later ones unexamined.
 */
#include "velmoran/core/linked_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "velmoran/core/evaluate.h"
#include "velmoran/core/text_forms.h"

namespace velmoran::core {

namespace {

// A walk of an agent-sized folder; past this many entries the rest is not looked at.
constexpr int kMaxEntries = 20000;

// stat follows symbolic links, so a symbolic link to the target also counts as the same file.
bool same_file(const struct stat& a, const std::string& path) {
  struct stat b {};
  return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool immutable_name(const std::string& path) {
  const std::string lowered = to_lower(path);
  for (auto pattern : immutable_patterns()) {
    if (matches_immutable_pattern(pattern, lowered)) return true;
  }
  return false;
}

std::optional<std::string> find_in(const struct stat& target, const std::string& folder,
                                   bool every_file, int& budget) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (--budget < 0) break;
    // The agent's own work is not where its credentials live, and may be large.
    if (!every_file && it->is_directory(ec) &&
        (it->path().filename() == "workspace" || it->path().filename() == "node_modules")) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    const std::string path = it->path().string();
    if (!every_file && !immutable_name(path)) continue;
    if (same_file(target, path)) return path;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> linked_protected_file(
    const std::string& path, const ServiceFiles& own,
    const std::function<std::vector<std::string>()>& guarded) {
  struct stat st {};
  // A file with a single link cannot be another name for a protected file, so the common case
  // returns before any walk.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) {
    return std::nullopt;
  }
  for (const auto& file : own.files) {
    if (same_file(st, file)) return file;
  }
  int budget = kMaxEntries;
  for (const auto& folder : own.folders) {
    if (auto hit = find_in(st, folder, true, budget)) return hit;
  }
  for (const auto& folder : guarded()) {
    if (auto hit = find_in(st, folder, false, budget)) return hit;
  }
  return std::nullopt;
}

}  // namespace velmoran::core
