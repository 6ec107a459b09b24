/*
 * Finds notes and prompts left by an earlier standalone agent installation under the user's
 * profile and copies them into the managed workspace. legacy_roots names the candidate folders,
 * and legacy_listing walks each one (its workspace subfolder first, then the root) through the
 * filters below. scan_legacy_dravimor reports the findings as JSON. import_legacy_dravimor accepts
 * only a root the same scan yields, rebuilds the listing, and copies each file through descriptors
 * opened beneath the root and beneath the workspace.
 */
#include "commands/setup/legacy_import.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>

#include "base/agent_platform/agent_file.h"
#include "base/agent_platform/agent_paths.h"
#include "commands/setup/logging.h"
#include "common/beneath.h"
#include "common/fs.h"
#include "platform/known_folders.h"

namespace commands::setup {

namespace fs = std::filesystem;
using common::Json;

namespace {

// Path components that rule a file out wherever they appear, e.g. memory/node_modules/x.md.
constexpr std::array<std::string_view, 11> kExcluded = {
    "tmp",    "temp",   "logs",    "dist",        "build",       "tokens",
    ".cache", "target", "devices", "__pycache__", "node_modules"};
constexpr std::array<std::string_view, 5> kTopFiles = {"SOUL.md", "USER.md", "TOOLS.md",
                                                       "MEMORY.md", "IDENTITY.md"};
constexpr std::array<std::string_view, 3> kFolders = {"memory/", "prompts/", "docs/"};

// True when any component of the slash-separated path starts with '.' or is in kExcluded.
// "memory/.git/a.md" and "docs/build/x.md" are excluded, while "memory/notes.md" is not. Empty
// components from doubled or trailing slashes are ignored.
bool excluded(const std::string& rel) {
  std::size_t start = 0;
  while (start <= rel.size()) {
    auto slash = rel.find('/', start);
    auto part = std::string_view(rel).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty()) {
      if (part[0] == '.') return true;
      if (std::find(kExcluded.begin(), kExcluded.end(), part) != kExcluded.end()) return true;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return false;
}

// Passes exact top-level names or anything under the three folders. "SOUL.md" and
// "memory/day/a.md" pass, but "notes/SOUL.md" does not.
bool importable(const std::string& rel) {
  if (std::find(kTopFiles.begin(), kTopFiles.end(), rel) != kTopFiles.end()) return true;
  return std::any_of(kFolders.begin(), kFolders.end(),
                     [&](std::string_view prefix) { return rel.rfind(prefix, 0) == 0; });
}

// Notes and prompts, never a whole disk image: a larger file is not imported.
constexpr std::uintmax_t kMaxFileBytes = 10u * 1024 * 1024;

// A size that cannot be read counts as too large. A file of exactly 10,485,760 bytes still passes.
bool small_enough(const fs::path& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  return !ec && size <= kMaxFileBytes;
}

// A link counts as what it points at: that must be a file the import would take itself
// (SOUL.md -> state/gateway/tokens.json is not).
bool importable_target(const fs::path& target, const fs::path& root) {
  // The target is judged by its path relative to the workspace, then to the root, with the same
  // filters as the listing, and either match is enough. root/workspace/memory/a.md matches as
  // memory/a.md.
  for (const auto& base : {root / "workspace", root}) {
    if (!common::within(target.native(), base.native())) continue;
    auto rel = target.lexically_relative(base).generic_string();
    if (!excluded(rel) && importable(rel)) return true;
  }
  return false;
}

// A regular file, or a link whose target is an importable regular file inside the root.
bool usable_file(const fs::directory_entry& entry, const fs::path& root) {
  std::error_code ec;
  if (entry.is_symlink(ec)) {
    // The link is resolved fully, and the size checked is the target's, not the link's.
    auto target = fs::canonical(entry.path(), ec);
    return !ec && common::within(target.native(), root.native()) &&
           fs::is_regular_file(target, ec) && importable_target(target, root) &&
           small_enough(target);
  }
  // For a file that is not a link, only its own size matters, since the walk has already placed it
  // under the root.
  return entry.is_regular_file(ec) && small_enough(entry.path());
}

// Directory links are never descended into, so the walk stays inside the root.
template <typename Visit>
void walk(const fs::path& source, const fs::path& root, Visit visit) {
  std::error_code ec;
  // Folders that cannot be read are skipped. Any other iteration error ends the walk early,
  // keeping what was visited so far.
  fs::recursive_directory_iterator it(source, fs::directory_options::skip_permission_denied, ec);
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (usable_file(*it, root)) visit(*it);
  }
}

// Returns an empty path when the root cannot be resolved; callers treat that as no root.
fs::path canonical_root(const fs::path& root) {
  std::error_code ec;
  auto canonical = fs::canonical(root, ec);
  return ec ? fs::path() : canonical;
}

// Counts every usable file under the root, importable or not, so the scan can derive how many were
// skipped.
std::size_t count_files(const fs::path& root) {
  std::size_t n = 0;
  walk(root, root, [&n](const fs::directory_entry&) { ++n; });
  return n;
}

std::uintmax_t size_of(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // Returns 0 when the size cannot be read, so the scan still lists the file.
  return ec ? 0 : size;
}

// With an extension the backup keeps it before the suffix, so SOUL.md becomes SOUL.md.legacy-bak
// in the same folder.
fs::path backup_name(const fs::path& path) {
  auto ext = path.extension().string();
  auto name = path.stem().string() + ext + "." + ".legacy-bak";
  if (!ext.empty()) name = path.stem().string() + ext + ".legacy-bak";
  return path.parent_path() / name;
}

}  // namespace

std::vector<fs::path> legacy_roots() {
  // Used when the known folders cannot be read, so the list always has the same two entries.
  fs::path profile = "/nonexistent-profile";
  if (auto folders = platform::known_folders()) profile = folders->profile;
  return {profile / ".dravimor", profile / ".dravimor-dev"};
}

std::vector<LegacyEntry> legacy_listing(const fs::path& given_root) {
  std::vector<LegacyEntry> listing;
  // The root is resolved first so that the walks and the within checks compare canonical paths.
  auto root = canonical_root(given_root);
  std::error_code ec;
  if (root.empty() || !fs::is_directory(root, ec)) return listing;
  std::set<std::string> seen;
  // workspace is walked before the root, and seen keeps the first entry for each relative path.
  // With both workspace/SOUL.md and SOUL.md present, only the workspace copy is listed.
  for (const auto& source : {root / "workspace", root}) {
    // symlink_status is used so that a workspace which is itself a link is not walked.
    if (!fs::is_directory(fs::symlink_status(source, ec))) continue;
    std::vector<LegacyEntry> found;
    walk(source, root, [&](const fs::directory_entry& entry) {
      auto rel = entry.path().lexically_relative(source).generic_string();
      // rel is taken against the folder being walked, so workspace files are named without the
      // workspace/ prefix.
      if (rel.empty() || rel == "." || excluded(rel) || !importable(rel)) return;
      found.push_back({rel, entry.path()});
    });
    // Each source is sorted on its own, so the order is stable before the two are merged.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
    for (auto& entry : found) {
      if (seen.insert(entry.relative_path).second) listing.push_back(std::move(entry));
    }
  }
  return listing;
}

Json scan_legacy_dravimor() {
  Json roots = Json::array();
  std::size_t importable_total = 0, skipped_total = 0;
  for (const auto& root : legacy_roots()) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    auto listing = legacy_listing(root);
    auto all = count_files(canonical_root(root));
    // Skipped is the root's usable files minus the listed ones, clamped at zero: 12 usable files
    // with 5 listed gives 7.
    auto skipped = all > listing.size() ? all - listing.size() : 0;
    Json files = Json::array();
    for (const auto& entry : listing) {
      files.push_back({{"absolute_path", base::path_text(entry.absolute_path)},
                       {"relative_path", entry.relative_path},
                       {"size", size_of(entry.absolute_path)}});
    }
    roots.push_back({{"files", std::move(files)},
                     {"importable_count", listing.size()},
                     {"root", base::path_text(root)},
                     {"skipped_count", skipped}});
    importable_total += listing.size();
    skipped_total += skipped;
  }
  if (!roots.empty()) {
    log()->info("FLOW_LOG: legacy_detected roots={} importable={} skipped={}", roots.size(),
                importable_total, skipped_total);
  } else {
    log()->info("FLOW_LOG: legacy_not_detected");
  }
  return Json{{"found", !roots.empty()},
              {"roots", std::move(roots)},
              {"total_importable", importable_total},
              {"total_skipped", skipped_total}};
}

common::Result<Json> import_legacy_dravimor(const std::string& root_path,
                                            const std::string& conflict_mode) {
  log()->info("FLOW_LOG: legacy_recovery_started root={}", root_path);
  std::error_code ec;
  if (root_path.empty() || !fs::is_directory(root_path, ec)) {
    log()->info("FLOW_LOG: legacy_recovery_completed status=error reason=root_not_found");
    return common::Error{"Legacy root not found: " + root_path};
  }
  // Only a root the scan offers: a page may not aim the import at any folder it likes.
  const fs::path asked = canonical_root(root_path);
  // Both sides are canonical, so another spelling of a scanned root, or a link to it, still
  // matches, and an unresolvable path never does.
  bool scanned = false;
  for (const auto& root : legacy_roots()) {
    if (fs::is_directory(root, ec) && !asked.empty() && canonical_root(root) == asked)
      scanned = true;
  }
  if (!scanned) {
    log()->info("FLOW_LOG: legacy_recovery_completed status=error reason=root_not_scanned");
    return common::Error{"Not a legacy installation found by the scan: " + root_path};
  }
  // The listing is rebuilt here rather than taken from the caller.
  auto listing = legacy_listing(root_path);
  if (listing.empty()) {
    log()->info("FLOW_LOG: legacy_recovery_completed status=error reason=no_importable_files");
    return common::Error{"No importable files found in this legacy installation."};
  }
  auto workspace = base::agent_home_dir() / "workspace";
  // This descriptor for the canonical root anchors every source open below.
  auto asked_base = common::open_base(asked);
  if (!asked_base) return common::caused_by("Legacy root not readable", asked_base.error());
  // The agent can make its workspace a link to the user's folders: it is opened beneath the
  // home, never through one.
  auto ws_base = base::make_agent_dir(workspace);
  if (!ws_base) return common::caused_by("Workspace not writable", ws_base.error());
  Json imported = Json::array(), skipped = Json::array(), errors = Json::array();
  for (const auto& entry : listing) {
    // What the listing checked is only a name now: the source is opened below the root and
    // the target written into a folder opened below the workspace, no link followed on either
    // way, so a folder swapped for a link in between leads nowhere.
    auto source = fs::is_symlink(fs::symlink_status(entry.absolute_path, ec))
                      ? fs::canonical(entry.absolute_path, ec)
                      : entry.absolute_path;
    // A linked entry is opened by its canonical target, made relative to the root; the listing
    // accepted it only when that target lies inside the root.
    auto from = common::open_file_beneath(*asked_base, source.lexically_relative(asked));
    if (!from) {
      errors.push_back(entry.relative_path + ": blocked (" + common::chained_text(from.error()) +
                       ")");
      continue;
    }
    struct stat st {};
    // The size is checked again on the opened descriptor. A file that grew past 10 MiB since the
    // listing is blocked, and so is one fstat cannot read.
    if (::fstat(from->get(), &st) != 0 || static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes) {
      errors.push_back(entry.relative_path + ": blocked (larger than " +
                       common::size_text(kMaxFileBytes) + ")");
      continue;
    }
    const fs::path rel(entry.relative_path);
    // The relative path's parent folders are created beneath the workspace descriptor. A failure
    // is reported as escaping the workspace and logged with its cause.
    auto dir = common::make_dirs_beneath(*ws_base, rel.parent_path());
    if (!dir) {
      log()->warn("legacy import: {}: {}", entry.relative_path, common::chained_text(dir.error()));
      errors.push_back(entry.relative_path + ": blocked (escapes workspace)");
      continue;
    }
    const std::string leaf = rel.filename().string();
    struct stat there {};
    // The existing target is inspected without following links, so a link there is never replaced
    // or written through.
    if (::fstatat(dir->get(), leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(there.st_mode)) {
        errors.push_back(entry.relative_path + ": blocked (escapes workspace)");
        continue;
      }
      // skip leaves the existing file in place and lists it under skipped, which does not count
      // against success.
      if (conflict_mode == "skip") {
        skipped.push_back(entry.relative_path);
        continue;
      }
      // keep_backup first renames the old file beside itself, e.g. MEMORY.md to
      // MEMORY.md.legacy-bak, replacing an earlier backup of that name. Any other mode overwrites.
      if (conflict_mode == "keep_backup") {
        (void)::renameat(dir->get(), leaf.c_str(), dir->get(), backup_name(leaf).string().c_str());
      }
    }
    // A new file renamed into place: copying over the old one would write through a hard
    // link planted there into the file it shares.
    if (auto copied = common::copy_beneath(*dir, leaf, from->get(), 0644); !copied) {
      // The copy gets mode 0644 whatever mode the source had. A failure is recorded with the
      // entry's name and its cause.
      errors.push_back(entry.relative_path + ": " + common::chained_text(copied.error()));
    } else {
      imported.push_back(entry.relative_path);
    }
  }
  log()->info("FLOW_LOG: legacy_recovery_completed status={} imported={} skipped={} errors={}",
              errors.empty() ? "ok" : "partial", imported.size(), skipped.size(), errors.size());
  // Success means no errors, so a run where every file was skipped still succeeds.
  bool success = errors.empty();
  return Json{{"errors", std::move(errors)},
              {"imported", std::move(imported)},
              {"skipped", std::move(skipped)},
              {"success", success},
              {"workspace_root", base::path_text(workspace)}};
}

// Maps the user's answer to fixed log markers. Any answer other than accepted or declined is
// logged as a warning with its text.
void log_legacy_consent(const std::string& decision) {
  if (decision == "accepted") {
    log()->info("FLOW_LOG: uninstall_consent_accepted");
    log()->info("FLOW_LOG: uninstall_started");
  } else if (decision == "declined") {
    log()->info("FLOW_LOG: uninstall_consent_declined");
    log()->info("FLOW_LOG: uninstall_skipped");
  } else {
    log()->warn("FLOW_LOG: uninstall_consent_unknown decision={}", decision);
  }
}

}  // namespace commands::setup
