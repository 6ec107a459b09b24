/*
 * Gathers the paths that belong to the service itself: its data folder, its database and side
 * files, and its config file. It then tests whether a path or a shell word refers to one of them.
 * make_service_files records each path in both its normalize_path and lexical_path forms, plus
 * lowercase base names for matching by name. service_file_holding compares paths
 * case-insensitively, and service_file_mentioned tries the word's parts against those names before
 * resolving the word to a full path.
 */
#include "velmoran/core/service_files.h"

#include <cstdlib>

#include "common/fs.h"
#include "velmoran/core/shell_glob.h"
#include "velmoran/core/targets.h"
#include "velmoran/core/text_forms.h"

namespace velmoran::core {

namespace {

// Skips empty items and exact duplicates, keeping the order of first insertion.
void add_unique(std::vector<std::string>& list, std::string item) {
  if (item.empty()) return;
  for (const auto& existing : list) {
    if (existing == item) return;
  }
  list.push_back(std::move(item));
}

// Trailing slashes are dropped first, so "/var/data/" gives "data". A lone "/" gives an empty
// name, which add_unique then drops.
std::string last_part(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

ServiceFiles make_service_files(const std::filesystem::path& data_folder,
                                const std::filesystem::path& db_path,
                                const std::filesystem::path& config_path) {
  ServiceFiles out;
  // Folders go in first so that add_file can leave out files lying inside them.
  if (!data_folder.empty()) {
    // Both spellings: the folder may be reached through a link or named as configured.
    add_unique(out.folders, normalize_path(data_folder.string()));
    add_unique(out.folders, lexical_path(data_folder.string()));
  }
  // By name only where the name is the service's own: "config.json" is everywhere.
  auto add_file = [&out](const std::string& text, bool by_name) {
    if (text.empty()) return;
    for (const std::string& form : {normalize_path(text), lexical_path(text)}) {
      if (by_name) add_unique(out.names, to_lower(last_part(form)));
      // A form already inside a listed folder is left out of files, but its name is still
      // recorded.
      if (!service_file_holding(out, form)) add_unique(out.files, form);
    }
  };
  if (!db_path.empty()) {
    const std::string db = db_path.string();
    // The database's side files: "/d/p.db" also yields "/d/p.db-wal" and the others.
    for (const char* suffix : {"", "-wal", "-shm", "-journal", "-head"})
      add_file(db + suffix, true);
  }
  add_file(config_path.string(), false);
  for (const auto& folder : out.folders) add_unique(out.names, to_lower(last_part(folder)));
  return out;
}

std::optional<std::string> service_file_holding(const ServiceFiles& files, std::string_view path) {
  const std::string lowered = to_lower(path);
  for (const auto& folder : files.folders) {
    // Returns the spelling stored in the set, not the lowered one.
    if (common::within(lowered, to_lower(folder))) return folder;
  }
  for (const auto& file : files.files) {
    if (lowered == to_lower(file)) return file;
  }
  return std::nullopt;
}

std::optional<std::string> service_file_mentioned(const ServiceFiles& files, std::string_view word,
                                                  const std::optional<std::string>& cwd) {
  if (files.names.empty() || word.empty()) return std::nullopt;
  std::string normal = to_lower(word);
  // Backslashes become slashes so that a Windows-style word splits into the same parts.
  for (char& c : normal) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = normal;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty()) continue;
    for (const auto& name : files.names) {
      // A part holding a pattern matches when it would expand to the name, e.g. "p.d?" against
      // "p.db".
      if (part == name || (has_shell_pattern(part) && shell_pattern_matches(part, name)))
        return name;
    }
  }
  // A word holding NUL is not resolved to a path; only the by-name check above applies to it.
  if (word.find('\0') != std::string_view::npos) return std::nullopt;
  std::string path(word);
  if (path.starts_with("~/") || path == "~") {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::nullopt;
    // substr(1) keeps the slash after the tilde, so "~/x" becomes HOME followed by "/x" and "~"
    // becomes HOME.
    path = std::string(home) + path.substr(1);
  } else if (!path.starts_with("/") && !has_drive_prefix(path)) {
    // Without the folder it runs in, a relative word names nothing we can place.
    if (!cwd) return std::nullopt;
    path = *cwd + "/" + path;
  }
  for (const std::string& form : {normalize_path(path), lexical_path(path)}) {
    if (auto holder = service_file_holding(files, form)) return holder;
  }
  return std::nullopt;
}

}  // namespace velmoran::core
