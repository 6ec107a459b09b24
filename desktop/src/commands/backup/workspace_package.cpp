#include "commands/backup/workspace_package.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <set>
#include <system_error>

#include "base/agent_platform/agent_platform.h"
#include "commands/backup/logging.h"
#include "commands/backup/package_format.h"
#include "commands/backup/restore_files.h"
#include "common/beneath.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/app_folders.h"

namespace commands::backup {

namespace fs = std::filesystem;
using common::Json;

namespace {

constexpr std::array<std::string_view, 10> kExcluded{
    ".git", ".dravimor", "tmp",    "node_modules", "target",
    "dist", "build",     ".cache", "__pycache__",  ".env"};

const PackageKind& workspace_kind() {
  static const PackageKind kind{"dravimor-immortality-", 2, std::string("immortality"),
                                "Package is missing manifest.json \u2014 not a valid backup",
                                "export_immortality_package"};
  return kind;
}

Json excluded_list() {
  Json out = Json::array();
  for (auto e : kExcluded) out.push_back(e);
  return out;
}

std::string text_of(const fs::path& p) {
  return common::lossy_utf8(p.string());
}

bool present(const fs::path& p) {
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  return !ec;
}

// An extra folder name: plain components only ("." and empty pieces refused too, so the name
// never stands for the whole workspace or a folder twice).
std::optional<std::string> extra_folder_problem(const std::string& name) {
  if (is_excluded_dir(name)) {
    return "Folder '" + name + "' is in the exclusion list and cannot be included.";
  }
  bool plain = is_safe_package_path(name) && name.find('\\') == std::string::npos;
  std::size_t from = 0;
  while (plain && from <= name.size()) {
    auto slash = name.find('/', from);
    auto piece = name.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    if (piece.empty() || piece == "." || piece == "..") plain = false;
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  if (!plain) return "Folder name '" + name + "' contains unsafe path components.";
  return std::nullopt;
}

const std::string& element_scope(const Json& element, std::string& holder) {
  holder = "core";
  if (element.is_object()) {
    if (auto it = element.find("scope"); it != element.end() && it->is_string()) holder = *it;
  }
  return holder;
}

common::Result<OpenedPackage> open_workspace_package(const fs::path& zip_path) {
  auto package = open_package(zip_path, workspace_kind().missing_manifest_message, 2,
                              /*utf8=*/false);
  if (!package) return package;
  auto type = package->manifest.find("package_type");
  if (type == package->manifest.end() || *type != "immortality") {
    return common::Error{
        "This is a System Backup, not an Immortality Backup. Only Immortality Backups can be "
        "restored into the workspace."};
  }
  return package;
}

constexpr std::array<std::string_view, 5> kCoreFiles{"IDENTITY.md", "SOUL.md", "USER.md",
                                                     "MEMORY.md", "TOOLS.md"};

bool same_ascii_caseless(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Why an export of this kind would never have packed `name`, so a restore must not write it:
// at the top only the core files, elsewhere nothing in an excluded or hidden folder (the
// plugin's folder, git hooks) — TAMSK.MD, AGENTS.md and the like included.
std::optional<std::string> restore_name_problem(std::string_view name) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0; from <= name.size();) {
    auto cut = name.find_first_of("/\\", from);
    auto piece =
        name.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from);
    if (!piece.empty() && piece != ".") parts.push_back(piece);
    if (cut == std::string_view::npos) break;
    from = cut + 1;
  }
  if (parts.size() == 1) {
    for (auto core : kCoreFiles) {
      if (parts[0] == core) return std::nullopt;
    }
    return "only the core files are restored at the top of the workspace";
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    for (auto excluded : kExcluded) {
      if (same_ascii_caseless(parts[i], excluded)) {
        return "the folder '" + std::string(parts[i]) + "' is never restored";
      }
    }
    if (i == 0 && parts[0].starts_with('.')) {
      return "the folder '" + std::string(parts[0]) + "' is never restored";
    }
  }
  return std::nullopt;
}

// The package name as a relative path, either separator counting.
fs::path relative_of(std::string_view name) {
  std::string text(name);
  for (auto& c : text) {
    if (c == '\\') c = '/';
  }
  return fs::path(text).lexically_normal();
}

constexpr fs::perms kFileMode =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

}  // namespace

fs::path workspace_root() {
  return base::workspace_dir();
}

bool is_excluded_dir(std::string_view name) {
  for (auto e : kExcluded) {
    if (e == name) return true;
  }
  return false;
}

std::vector<FilePair> core_identity_files() {
  std::vector<FilePair> out;
  for (auto name : kCoreFiles) {
    if (name != "TOOLS.md") out.emplace_back(std::string(name), std::string(name));
  }
  if (present(workspace_root() / "TOOLS.md")) out.emplace_back("TOOLS.md", "TOOLS.md");
  return out;
}

void collect_files_at(const common::Folder& dir, const fs::path& relative,
                      const std::string& prefix, std::vector<FilePair>& out) {
  auto entries = common::list_folder(dir);
  if (!entries) return;
  for (const auto& entry : *entries) {
    const std::string name = prefix + "/" + common::lossy_utf8(entry.name);
    if (entry.kind == common::DirEntry::Kind::File) {
      out.emplace_back(relative / entry.name, name);
    } else if (entry.kind == common::DirEntry::Kind::Dir) {
      // Opened without following a link: a folder swapped for one since it was listed is
      // skipped, never walked into.
      if (auto sub = common::open_dir_beneath(dir, entry.name)) {
        collect_files_at(*sub, relative / entry.name, name, out);
      }
    }
  }
}

std::vector<FilePair> list_workspace_memory_files() {
  std::vector<FilePair> out;
  auto root = common::open_base(workspace_root());
  if (auto dir = root ? common::open_dir_beneath(*root, "memory")
                      : common::Result<common::Folder>(root.error())) {
    collect_files_at(*dir, "memory", "memory", out);
  }
  return out;
}

std::uint64_t count_files_in(const common::Folder& dir) {
  std::vector<FilePair> files;
  collect_files_at(dir, "", "", files);
  return files.size();
}

std::uint64_t count_importable_files(const fs::path& dir) {
  const fs::path named = dir.has_filename() ? dir : dir.parent_path();
  auto parent = common::open_base(named.parent_path());
  if (!parent) return 0;
  // A link in the folder's place counts nothing.
  auto opened = common::open_dir_beneath(*parent, named.filename());
  return opened ? count_files_in(*opened) : 0;
}

Json list_immortality_optional_folders() {
  Json folders = Json::array();
  const fs::path root = workspace_root();
  auto opened = common::open_base(root);
  auto entries = opened ? common::list_folder(*opened) : opened.error();
  for (const auto& entry : entries ? *entries : std::vector<common::DirEntry>{}) {
    if (entry.kind != common::DirEntry::Kind::Dir) continue;
    const std::string name = common::lossy_utf8(entry.name);
    if (name == "memory" || is_excluded_dir(name) || name.starts_with(".")) continue;
    auto sub = common::open_dir_beneath(*opened, entry.name);
    auto count = sub ? count_files_in(*sub) : 0;
    if (count == 0) continue;
    folders.push_back(Json{{"name", name}, {"file_count", count}});
  }
  return Json{{"core_files", {"IDENTITY.md", "SOUL.md", "USER.md", "MEMORY.md"}},
              {"optional_core", {"TOOLS.md"}},
              {"core_dirs", {"memory"}},
              {"excluded_dirs", excluded_list()},
              {"optional_folders", folders}};
}

common::Result<Json> export_immortality_package(const fs::path& target_dir,
                                                const std::vector<std::string>& extras) {
  for (const auto& name : extras) {
    if (auto problem = extra_folder_problem(name)) return common::Error{*problem};
  }
  const fs::path root = workspace_root();
  auto root_dir = common::open_base(root);
  std::vector<PackSource> sources;
  // Every file is opened again below the workspace with no link followed on the way, so a
  // folder swapped for a link after the walk fails the export instead of leading outside.
  auto add = [&](const std::vector<FilePair>& pairs, const char* scope) {
    for (const auto& [path, name] : pairs) {
      sources.push_back(PackSource{path, name, scope, false, root});
    }
  };
  std::vector<FilePair> core;
  for (auto& pair : core_identity_files()) {
    struct stat st {};
    if (::lstat((root / pair.first).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      core.push_back(std::move(pair));
    }
  }
  add(core, "core");
  add(list_workspace_memory_files(), "core");
  std::set<std::string> seen_extras;
  for (const auto& name : extras) {
    if (!seen_extras.insert(name).second) continue;  // a folder named twice is packed once
    std::vector<FilePair> pairs;
    // A folder reached through a link is not packed: the package holds the workspace only.
    if (auto dir = root_dir ? common::open_dir_beneath(*root_dir, name)
                            : common::Result<common::Folder>(root_dir.error())) {
      collect_files_at(*dir, name, name, pairs);
    }
    add(pairs, "extra");
  }
  Json extra_folders = extras;
  auto result = write_package(workspace_kind(), target_dir, sources, [&](Json& manifest) {
    Json core = Json::array();
    Json extra = Json::array();
    for (const auto& s : sources) (s.scope == "core" ? core : extra).push_back(s.name);
    manifest["scope"] = Json{{"core_files", core},
                             {"extra_folders", extra_folders},
                             {"extra_files", extra},
                             {"excluded_dirs", excluded_list()}};
  });
  if (!result) return result;
  const auto& scope = (*result)["manifest"]["scope"];
  log()->info("export_immortality_package: created {} ({} bytes, blake3={}, core={}, extras={})",
              (*result)["path"].get<std::string>(), (*result)["size"].get<std::uint64_t>(),
              (*result)["blake3"].get<std::string>(), scope["core_files"].size(),
              scope["extra_files"].size());
  return result;
}

common::Result<Json> validate_immortality_package(const fs::path& zip_path) {
  auto package = open_workspace_package(zip_path);
  if (!package) return package.error();
  const auto root = workspace_root();
  bool path_safety = true;
  Json destinations = Json::array();
  IntegrityHooks hooks;
  hooks.before_check = [&](const std::string& name, const Json& element) -> std::optional<Json> {
    std::string holder;
    const auto& scope = element_scope(element, holder);
    if (!is_safe_package_path(name)) {
      path_safety = false;
      return Json{{"name", name}, {"integrity", "UNSAFE_PATH"}};
    }
    destinations.push_back(
        Json{{"archive_name", name}, {"destination", text_of(root / name)}, {"scope", scope}});
    return std::nullopt;
  };
  hooks.decorate = [](Json& check, const Json& element) {
    std::string holder;
    check["scope"] = element_scope(element, holder);
  };
  auto report = validation_report(*package, hooks);
  report["package_type"] = "immortality";
  report["path_safety"] = path_safety;
  report["destination_map"] = destinations;
  report["workspace_root"] = text_of(root);
  return report;
}

common::Result<Json> import_immortality_package(const fs::path& zip_path,
                                                const std::string& conflict_mode) {
  auto report = validate_immortality_package(zip_path);
  if (!report) return report;
  if (!(*report)["path_safety"].get<bool>()) {
    return common::Error{
        "Package contains unsafe file paths (path traversal or absolute paths). Import blocked."};
  }
  if (!(*report)["valid"].get<bool>()) {
    return common::Error{"Package integrity check failed. Files may be corrupted."};
  }
  auto package = open_workspace_package(zip_path);
  if (!package) return package.error();
  const auto root = workspace_root();
  std::error_code ec;
  fs::create_directories(root, ec);

  // Every destination is checked before anything is written.
  std::vector<const ZipEntryInfo*> entries;
  for (const auto& entry : package->zip.entries()) {
    if (entry.name == kManifestName) continue;
    auto problem = restore_name_problem(entry.name);
    if (!problem) problem = destination_problem(root, entry.name);
    if (problem) {
      return common::Error{"Package cannot be restored: " + entry.name + " \u2014 " + *problem +
                           ". Nothing was changed."};
    }
    entries.push_back(&entry);
  }

  // The safety copy: the core and memory files, and every other file the package replaces.
  auto safety = new_safety_folder(platform::app_data_dir(), "pre-restore-immortality-backup");
  if (!safety) {
    return common::Error{"Could not create the safety copy folder: " +
                         common::chained_text(safety.error()) + ". Nothing was restored."};
  }
  std::vector<FilePair> to_copy = core_identity_files();
  for (auto& p : list_workspace_memory_files()) to_copy.push_back(std::move(p));
  std::set<std::string> names;
  for (const auto& p : to_copy) names.insert(p.second);
  for (const auto* e : entries) {
    if (!names.contains(e->name)) {
      to_copy.emplace_back(relative_of(e->name), e->name);
      names.insert(e->name);
    }
  }
  Json backed_up = Json::array();
  for (const auto& [path, name] : to_copy) {
    if (!fs::is_regular_file(fs::symlink_status(root / path, ec))) continue;
    auto bytes = read_source(PackSource{path, name, "", false, root});
    common::Status copied = bytes ? common::Status() : common::Status(bytes.error());
    if (bytes) {
      const auto dest = *safety / name;
      fs::create_directories(dest.parent_path(), ec);
      copied = write_no_follow(dest, *bytes, kFileMode);
    }
    if (!copied) {
      return common::Error{"Could not make the safety copy of " + name + ": " +
                           common::chained_text(copied.error()) + ". Nothing was restored."};
    }
    backed_up.push_back(name);
  }
  log()->info("import_immortality_package: pre-restore backup created ({} files)",
              backed_up.size());

  Json restored = Json::array();
  Json errors = Json::array();
  const auto root_dir = common::open_base(root);
  for (const auto* entry : entries) {
    // Folders are opened one by one without following a link and the file is written into the
    // opened folder: the agent may swap a folder for a link at any moment.
    const fs::path rel = relative_of(entry->name);
    auto dir = root_dir ? common::make_dirs_beneath(*root_dir, rel.parent_path())
                        : common::Result<common::Folder>(root_dir.error());
    if (!dir) {
      errors.push_back(entry->name + ": blocked (" + common::chained_text(dir.error()) + ")");
      continue;
    }
    const std::string leaf = rel.filename().string();
    struct stat st {};
    if (::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) {
        errors.push_back(entry->name + ": blocked (destination is " +
                         (S_ISLNK(st.st_mode) ? "a link" : "a folder") + ")");
        continue;
      }
      if (conflict_mode == "keep_backup") {
        (void)::renameat(dir->get(), leaf.c_str(), dir->get(), (leaf + ".bak").c_str());
      }
    }
    auto bytes = read_entry(package->zip, *entry);
    if (!bytes) {
      errors.push_back(entry->name + ": read error");
      continue;
    }
    if (auto written = common::write_beneath(*dir, leaf, *bytes, static_cast<mode_t>(kFileMode));
        !written) {
      errors.push_back(entry->name + ": " + common::chained_text(written.error()));
      continue;
    }
    restored.push_back(entry->name);
  }
  log()->info("import_immortality_package: restored {} files to {}, {} errors", restored.size(),
              text_of(root), errors.size());
  return Json{{"success", errors.empty()},
              {"restored", restored},
              {"errors", errors},
              {"backup_dir", text_of(*safety)},
              {"backed_up_files", backed_up},
              {"workspace_root", text_of(root)}};
}

}  // namespace commands::backup
