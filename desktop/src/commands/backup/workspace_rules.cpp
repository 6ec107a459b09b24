/*
 * Decides by name alone which workspace paths a backup may hold: name_parts splits a name into its
 * pieces, restore_refusal judges a whole packed name before a restore writes it, and
 * folder_left_out and file_left_out judge each folder and file as the export walks the workspace.
 * Git and never-restored names are compared ignoring ASCII case, while core file names must match
 * exactly.
 */
#include "commands/backup/workspace_rules.h"

#include <array>

namespace commands::backup {

namespace {

constexpr std::array<std::string_view, 5> kCoreFiles{"IDENTITY.md", "SOUL.md", "USER.md",
                                                     "MEMORY.md", "TOOLS.md"};

// Folds only ASCII A–Z by adding 32, so any other byte must be equal as it stands; differing
// lengths fail at once.
bool same_caseless(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Git runs what its folder configures (hooks, filters), wherever the checkout lies.
bool is_git_folder(std::string_view name) {
  return same_caseless(name, ".git");
}

std::string never_restored(std::string_view folder) {
  return "the folder '" + std::string(folder) + "' is never restored";
}

}  // namespace

const std::vector<std::string_view>& never_restored_names() {
  static const std::vector<std::string_view> names{
      ".git", ".dravimor", "tmp",    "node_modules", "target",
      "dist", "build",     ".cache", "__pycache__",  ".env"};
  return names;
}

bool is_never_restored(std::string_view name) {
  for (auto n : never_restored_names()) {
    if (same_caseless(n, name)) return true;
  }
  return false;
}

std::vector<std::string_view> name_parts(std::string_view name) {
  std::vector<std::string_view> parts;
  // The loop runs while from equals size so that a trailing separator ends cleanly: "a/" yields an
  // empty last piece, which is dropped. Example "a//b\./c": pieces "a", "", "b", ".", "c"; the
  // empty one and "." are dropped, leaving {"a","b","c"}.
  for (std::size_t from = 0; from <= name.size();) {
    auto cut = name.find_first_of("/\\", from);
    auto piece =
        name.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from);
    if (!piece.empty() && piece != ".") parts.push_back(piece);
    if (cut == std::string_view::npos) break;
    from = cut + 1;
  }
  return parts;
}

std::optional<std::string> restore_refusal(std::string_view name) {
  const auto parts = name_parts(name);
  if (parts.empty()) return "the name names no file";
  // A top-level name must be a core file, compared exactly, so "identity.md" is refused.
  if (parts.size() == 1) {
    for (auto core : kCoreFiles) {
      if (parts[0] == core) return std::nullopt;
    }
    return "only the core files are restored at the top of the workspace";
  }
  // Only the folders above the file are checked here. Example: "memory/.git/x" is refused at i=1,
  // and ".hidden/x" is refused at i=0.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (is_git_folder(parts[i]) || (i == 0 && parts[0].starts_with('.'))) {
      return never_restored(parts[i]);
    }
  }
  // A ".git" file points git at a folder of its choosing, hooks included.
  if (is_git_folder(parts.back())) return "a '.git' file is never restored";
  return std::nullopt;
}

std::optional<std::string> file_left_out(std::string_view name) {
  if (is_git_folder(name)) return "a '.git' file is never restored";
  return std::nullopt;
}

std::optional<std::string> folder_left_out(const std::vector<std::string>& parts,
                                           std::string_view name) {
  // parts holds the folders above, so the folder's own depth is parts.size()+1: with 63 parts it
  // sits at depth 64 and is walked, and with 64 parts it is left out.
  if (parts.size() + 1 > kMaxFolderDepth) {
    return "folders more than " + std::to_string(kMaxFolderDepth) + " deep are not backed up";
  }
  if (is_git_folder(name) || (parts.empty() && name.starts_with('.'))) {
    return never_restored(name);
  }
  // Inside the top folder named exactly "memory", "build" is walked; under "notes", or at the top,
  // "build" is left out.
  const bool in_memory = !parts.empty() && parts[0] == "memory";
  if (!in_memory && is_never_restored(name)) return never_restored(name);
  return std::nullopt;
}

}  // namespace commands::backup
