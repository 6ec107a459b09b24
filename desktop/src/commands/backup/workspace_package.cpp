/*
 * Builds, checks and restores the workspace package. Export gathers the core documents, the memory
 * folder and the extra folders the user names through collect, which walks each folder beneath its
 * parent. The resulting sources carry the workspace as their root and go to write_package, with a
 * hook that writes the scope into the manifest. Validation opens the package, requires its
 * package_type, and runs the shared report with hooks that flag unsafe names and map each entry to
 * its destination. Import repeats validation, checks every entry, all destinations and free space,
 * makes a safety folder, then hands everything to restore_all_or_nothing; the safety folder is
 * removed again when that fails.
 */
#include "commands/backup/workspace_package.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <map>
#include <set>
#include <system_error>

#include "base/agent_platform/agent_platform.h"
#include "commands/backup/logging.h"
#include "commands/backup/package_format.h"
#include "commands/backup/restore_files.h"
#include "commands/backup/workspace_restore.h"
#include "commands/backup/workspace_rules.h"
#include "common/beneath.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/app_folders.h"

namespace commands::backup {

namespace fs = std::filesystem;
using common::Json;

namespace {

// Schema version 2 here matches the schema limit open_workspace_package passes to open_package.
const PackageKind& workspace_kind() {
  static const PackageKind kind{"dravimor-immortality-", 2, std::string("immortality"),
                                "Package is missing manifest.json \u2014 not a valid backup",
                                "export_immortality_package"};
  return kind;
}

Json excluded_list() {
  Json out = Json::array();
  for (auto e : never_restored_names()) out.push_back(e);
  return out;
}

std::string text_of(const fs::path& p) {
  return common::lossy_utf8(p.string());
}

// The path is built from name_parts, so which separators and pieces count follows that function.
fs::path relative_of(std::string_view name) {
  fs::path out;
  for (auto part : name_parts(name)) out /= std::string(part);
  return out;
}

// True whenever lstat succeeds, so a link counts as present even when it leads nowhere.
bool present(const fs::path& p) {
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  return !ec;
}

// An extra folder name: plain components only ("." and empty pieces refused too, so the name
// never stands for the whole workspace or a folder twice).
std::optional<std::string> extra_folder_problem(const std::string& name) {
  // A backslash is refused outright; the loop then splits on '/' and refuses empty, "." and ".."
  // pieces, so "notes/" and "notes//x" fail while "notes/x" passes.
  bool plain = is_safe_package_path(name) && name.find('\\') == std::string::npos;
  std::size_t from = 0;
  // Letting `from` reach the size makes a trailing slash produce a last, empty piece that is
  // refused.
  while (plain && from <= name.size()) {
    auto slash = name.find('/', from);
    auto piece = name.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    if (piece.empty() || piece == "." || piece == "..") plain = false;
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  if (!plain) return "Folder name '" + name + "' contains unsafe path components.";
  // The same rules as inside the folders: such a folder is never packed.
  const auto parts = name_parts(name);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Only the first component may not start with '.'; deeper components are checked against the
    // never-restored list alone.
    if (is_never_restored(parts[i]) || (i == 0 && parts[0].starts_with('.'))) {
      return "Folder '" + name + "' is in the exclusion list and cannot be included.";
    }
  }
  return std::nullopt;
}

// Falls back to "core" when the element has no string "scope"; the caller's holder owns the text,
// so the returned reference lives as long as it does.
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
  // A manifest without "package_type" is refused with the same message as one of another type.
  auto type = package->manifest.find("package_type");
  if (type == package->manifest.end() || *type != "immortality") {
    return common::Error{
        "This is a System Backup, not an Immortality Backup. Only Immortality Backups can be "
        "restored into the workspace."};
  }
  return package;
}

// TOOLS.md is the optional one: core_identity_files adds it only when present.
constexpr std::array<std::string_view, 5> kCoreFiles{"IDENTITY.md", "SOUL.md", "USER.md",
                                                     "MEMORY.md", "TOOLS.md"};

// The files below `dir` (at `relative` in the workspace) the rules pack, named "<prefix>/…",
// and the folders they leave out with the reason. Every subfolder is opened from its parent
// without following a link, so the walk never leaves the folder or loops.
struct Collected {
  // Pairs of on-disk path relative to the workspace and archive name.
  std::vector<FilePair> files;
  // At most kLeftOutListed records; left_out_total counts every item left out.
  Json left_out = Json::array();
  std::uint64_t left_out_total = 0;
};

// The result names this many of what was left out at most; the rest only counts.
constexpr std::size_t kLeftOutListed = 200;

void collect(const common::Folder& dir, const fs::path& relative, const std::string& prefix,
             Collected& out) {
  // Past the cap the export fails anyway: the walk stops instead of listing millions.
  if (out.files.size() > kMaxEntries) return;
  // A folder with more names than a backup holds files: what was listed is packed (past the
  // file cap the export fails as ever), and the rest is said to be left out.
  auto listing = common::list_folder(dir, kMaxEntries);
  // A folder that cannot be listed is skipped without a left-out record.
  if (!listing) return;
  auto leave_out = [&](const std::string& name, bool folder, const std::string& why) {
    // The total is raised before the cap check: the 201st item brings it to 201 but is not
    // recorded.
    if (++out.left_out_total > kLeftOutListed) return;
    out.left_out.push_back(
        Json{{"path", name}, {"kind", folder ? "folder" : "file"}, {"reason", why}});
  };
  // A cut listing records the folder itself, under its prefix.
  if (listing->cut) {
    leave_out(prefix, true,
              "it holds more names than a backup can carry; the rest were not looked at");
  }
  std::vector<std::string> parts;
  // The folder's own path pieces, so folder_left_out can judge a name by where it sits.
  for (const auto& piece : relative) parts.push_back(piece.string());
  for (const auto& entry : listing->entries) {
    const std::string name = prefix + "/" + common::lossy_utf8(entry.name);
    const bool folder = entry.kind == common::DirEntry::Kind::Dir;
    auto leave_out_this = [&](const std::string& why) { leave_out(name, folder, why); };
    // Entries of any kind other than plain file or folder are skipped without being recorded.
    if (!folder && entry.kind != common::DirEntry::Kind::File) continue;
    // A name the package cannot carry as it is would come back as another name.
    if (!common::is_valid_utf8(entry.name) || entry.name.find('\\') != std::string::npos) {
      leave_out_this("its name is not plain text a backup can carry");
      continue;
    }
    if (!folder) {
      if (auto why = file_left_out(entry.name)) {
        leave_out_this(*why);
        continue;
      }
      // The disk path stays relative to the workspace; the archive name carries the prefix.
      out.files.emplace_back(relative / entry.name, name);
    } else {
      if (auto why = folder_left_out(parts, entry.name)) {
        leave_out_this(*why);
        continue;
      }
      // A folder swapped for a link since it was listed is skipped, never walked into.
      if (auto sub = common::open_dir_beneath(dir, entry.name)) {
        // Depth first: a subfolder's files are gathered before its parent's later entries.
        collect(*sub, relative / entry.name, name, out);
      }
    }
  }
}

// The memory folder as the export packs it.
Collected memory_files() {
  Collected out;
  // A workspace or memory folder that is missing or a link gives an empty result.
  auto root = open_folder_itself(workspace_root());
  if (auto dir = root ? common::open_dir_beneath(*root, "memory")
                      : common::Result<common::Folder>(root.error())) {
    collect(*dir, "memory", "memory", out);
  }
  return out;
}

}  // namespace

fs::path workspace_root() {
  return base::workspace_dir();
}

bool is_excluded_dir(std::string_view name) {
  return is_never_restored(name);
}

// The four required files are always listed, present or not; TOOLS.md only when something of that
// name exists, of any kind. Export then keeps only the regular files.
std::vector<FilePair> core_identity_files() {
  std::vector<FilePair> out;
  for (auto name : kCoreFiles) {
    if (name != "TOOLS.md") out.emplace_back(std::string(name), std::string(name));
  }
  if (present(workspace_root() / "TOOLS.md")) out.emplace_back("TOOLS.md", "TOOLS.md");
  return out;
}

std::vector<FilePair> list_workspace_memory_files() {
  return memory_files().files;
}

// Uses the same walk as export, so the count is what an export would pack, including the early
// stop past kMaxEntries.
std::uint64_t count_files_in(const common::Folder& dir, const std::string& name) {
  Collected found;
  collect(dir, name, name, found);
  return found.files.size();
}

std::uint64_t count_importable_files(const fs::path& dir) {
  // A path with a trailing separator has no filename, so its parent names the folder: "/w/notes/"
  // becomes "/w/notes".
  const fs::path named = dir.has_filename() ? dir : dir.parent_path();
  // A link in the folder's place counts nothing.
  auto opened = open_folder_itself(named);
  // The folder's own name is the walk's prefix, as it would be in an export.
  return opened ? count_files_in(*opened, named.filename().string()) : 0;
}

Json list_immortality_optional_folders() {
  Json folders = Json::array();
  const fs::path root = workspace_root();
  auto opened = open_folder_itself(root);
  // When the workspace cannot be opened, the listing holds that error and the loop below sees no
  // entries.
  auto listing = opened ? common::list_folder(*opened) : opened.error();
  for (const auto& entry : listing ? listing->entries : std::vector<common::DirEntry>{}) {
    if (entry.kind != common::DirEntry::Kind::Dir) continue;
    const std::string name = common::lossy_utf8(entry.name);
    // memory is packed as core; excluded and dot-named folders are ones extra_folder_problem
    // refuses, so they are not offered.
    if (name == "memory" || is_excluded_dir(name) || name.starts_with(".")) continue;
    auto sub = common::open_dir_beneath(*opened, entry.name);
    auto count = sub ? count_files_in(*sub, entry.name) : 0;
    // A folder with nothing to pack is not offered.
    if (count == 0) continue;
    folders.push_back(Json{{"name", name}, {"file_count", count}});
  }
  return Json{{"core_files", {"IDENTITY.md", "SOUL.md", "USER.md", "MEMORY.md"}},
              {"optional_core", {"TOOLS.md"}},
              {"core_dirs", {"memory"}},
              {"excluded_dirs", excluded_list()},
              {"optional_folders", folders},
              // A workspace filled with more names than are listed: some folders may be missing.
              {"optional_folders_cut", listing && listing->cut}};
}

common::Result<Json> export_immortality_package(const fs::path& target_dir,
                                                const std::vector<std::string>& extras) {
  // Every name is checked first, so one bad name fails the export before anything is read.
  for (const auto& name : extras) {
    if (auto problem = extra_folder_problem(name)) return common::Error{*problem};
  }
  const fs::path root = workspace_root();
  // A failed open does not stop the export; each extra folder then contributes nothing.
  auto root_dir = open_folder_itself(root);
  std::vector<PackSource> sources;
  // Every file is opened again below the workspace with no link followed on the way, so a
  // folder swapped for a link after the walk fails the export instead of leading outside.
  auto add = [&](const std::vector<FilePair>& pairs, const char* scope) {
    for (const auto& [path, name] : pairs) {
      // The root makes write_package reopen each file beneath the workspace.
      sources.push_back(PackSource{path, name, scope, false, root});
    }
  };
  std::vector<FilePair> core;
  for (auto& pair : core_identity_files()) {
    struct stat st {};
    // lstat keeps only regular files: a missing core file, or a link named like one, is left out.
    if (::lstat((root / pair.first).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      core.push_back(std::move(pair));
    }
  }
  add(core, "core");
  auto memory = memory_files();
  add(memory.files, "core");
  // The memory folder's left-out records come first; extras add theirs only while fewer than
  // kLeftOutListed are recorded, but always add to the total.
  Json left_out = memory.left_out;
  std::uint64_t left_out_total = memory.left_out_total;
  std::set<std::string> seen_extras;
  for (const auto& name : extras) {
    // Skipping a second copy of a name keeps the same files from being packed twice.
    if (!seen_extras.insert(name).second) continue;  // a folder named twice is packed once
    Collected found;
    // A folder reached through a link is not packed: the package holds the workspace only.
    if (auto dir = root_dir ? common::open_dir_beneath(*root_dir, name)
                            : common::Result<common::Folder>(root_dir.error())) {
      collect(*dir, relative_of(name), name, found);
    }
    add(found.files, "extra");
    left_out_total += found.left_out_total;
    for (auto& l : found.left_out) {
      if (left_out.size() < kLeftOutListed) left_out.push_back(std::move(l));
    }
  }
  // Records the names as given, duplicates included.
  Json extra_folders = extras;
  // The hook sorts the packed names by scope: core files and memory under core, extra-folder files
  // under extra.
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
  (*result)["left_out"] = left_out;
  (*result)["left_out_total"] = left_out_total;
  // The log's counts come from the scope the hook wrote into the returned manifest.
  const auto& scope = (*result)["manifest"]["scope"];
  log()->info(
      "export_immortality_package: created {} ({} bytes, blake3={}, core={}, extras={}, left "
      "out={})",
      (*result)["path"].get<std::string>(), (*result)["size"].get<std::uint64_t>(),
      (*result)["blake3"].get<std::string>(), scope["core_files"].size(),
      scope["extra_files"].size(), left_out_total);
  return result;
}

common::Result<Json> validate_immortality_package(const fs::path& zip_path) {
  auto package = open_workspace_package(zip_path);
  if (!package) return package.error();
  const auto root = workspace_root();
  bool path_safety = true;
  Json destinations = Json::array();
  IntegrityHooks hooks;
  // Runs once per listed element: an unsafe name gets an UNSAFE_PATH check instead of the common
  // one and clears path_safety, and a safe one is mapped to root/name.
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
  // Adds the element's scope to each common check, "core" when none is given.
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
  // Unsafe paths are reported before integrity, so a package with both gets the path message.
  if (!(*report)["path_safety"].get<bool>()) {
    return common::Error{
        "Package contains unsafe file paths (path traversal or absolute paths). Import blocked."};
  }
  if (!(*report)["valid"].get<bool>()) {
    return common::Error{"Package integrity check failed. Files may be corrupted."};
  }
  // The package is opened again here to read its entries; validation's copy is gone.
  auto package = open_workspace_package(zip_path);
  if (!package) return package.error();
  const auto root = workspace_root();
  auto refuse = [](const std::string& why) {
    return common::Error{"Package cannot be restored: " + why + ". Nothing was changed."};
  };

  // Every name and destination is checked, and the room needed, before anything is written.
  std::map<std::string, std::string> digests;
  // Malformed manifest elements are skipped; operator[] below gives an entry with no digest here
  // an empty string.
  for (const auto& f : package->manifest["files"]) {
    if (f.is_object() && f.contains("name") && f["name"].is_string() && f.contains("blake3") &&
        f["blake3"].is_string()) {
      digests[f["name"].get<std::string>()] = f["blake3"].get<std::string>();
    }
  }
  std::vector<RestoreItem> items;
  std::uint64_t bytes = 0;
  // The first entry restore_refusal rejects stops the import before anything is written.
  for (const auto& entry : package->zip.entries()) {
    if (entry.name == kManifestName) continue;
    if (auto problem = restore_refusal(entry.name)) {
      return refuse(entry.name + " \u2014 " + *problem);
    }
    // Each item points into this package's entry list, so the package must outlive the restore
    // call.
    items.push_back(RestoreItem{&entry, digests[entry.name]});
    // The declared sizes suffice, since an entry is never unpacked past them.
    bytes += entry.size;
  }
  if (auto problem = destinations_problem(root, items)) return refuse(*problem);
  // Space is checked on the workspace's parent, where the staging folder is made.
  if (auto problem = free_space_problem(root.parent_path(), bytes)) return refuse(*problem);

  auto safety = new_safety_folder(platform::app_data_dir(), "pre-restore-immortality-backup");
  if (!safety) {
    return common::Error{"Could not create the safety copy folder: " +
                         common::chained_text(safety.error()) + ". Nothing was restored."};
  }
  // Only the exact mode "keep_backup" asks for .bak files; any other value leaves none.
  RestoreRequest request{root, std::move(items), {}, *safety, conflict_mode == "keep_backup"};
  // The current core and memory files are copied to the safety folder too, even when the package
  // replaces none of them.
  for (const auto& [path, name] : core_identity_files()) request.also_keep.push_back(path);
  for (const auto& [path, name] : memory_files().files) request.also_keep.push_back(path);
  // The list is cut at kMaxEntries, so past that some current files get no safety copy.
  if (request.also_keep.size() > kMaxEntries) request.also_keep.resize(kMaxEntries);
  auto done = restore_all_or_nothing(package->zip, request);
  if (!done) {
    std::error_code ec;
    // The failed restore was rolled back, so its safety copy is removed too.
    fs::remove_all(*safety, ec);
    log()->warn("import_immortality_package: {}", done.error().message);
    return done.error();
  }
  // Only non-empty when .bak files were asked for.
  if (!(*done)["bak_not_made"].empty()) {
    log()->warn("import_immortality_package: no .bak beside {} files (kept in the safety copy)",
                (*done)["bak_not_made"].size());
  }
  log()->info("import_immortality_package: restored {} files to {} (safety copy of {} in {})",
              (*done)["restored"].size(), text_of(root), (*done)["backed_up_files"].size(),
              text_of(*safety));
  return Json{{"success", true},
              {"restored", (*done)["restored"]},
              {"errors", Json::array()},
              {"backup_dir", text_of(*safety)},
              {"backed_up_files", (*done)["backed_up_files"]},
              {"set_aside", (*done)["set_aside"]},
              {"not_kept", (*done)["not_kept"]},
              {"workspace_root", text_of(root)}};
}

}  // namespace commands::backup
