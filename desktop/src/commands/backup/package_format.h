// The backup package shared by both kinds: a ZIP of files with "manifest.json" last, listing
// every file's size and BLAKE3 digest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/backup/zip_archive.h"
#include "common/beneath.h"
#include "common/json.h"
#include "common/result.h"
#include "common/time.h"

namespace commands::backup {

inline constexpr std::string_view kAppVersion = "0.1.349";
inline constexpr std::string_view kDravimorPinnedVersion = "2026.3.28";
inline constexpr std::string_view kManifestName = "manifest.json";

// Limits on what a package may hold, so a hostile archive cannot fill the disk or memory: an
// entry is never unpacked past the size the directory states, so these cap what is written.
// The export checks them too, so a package the app makes is never refused for them.
inline constexpr std::uint64_t kMaxEntryBytes = 2ull << 30;
inline constexpr std::uint64_t kMaxTotalBytes = 8ull << 30;
inline constexpr std::uint64_t kMaxManifestBytes = 16ull << 20;
inline constexpr std::uint64_t kMaxEntries = 50000;

// A folder whose own name the agent may have swapped for a link (the workspace): opened
// beneath its parent, so such a link is refused instead of followed.
common::Result<common::Folder> open_folder_itself(const std::filesystem::path& dir);

// One file to pack: the bytes are read (or copied from a live store) when it is packed.
struct PackSource {
  std::filesystem::path path;
  std::string name;
  std::string scope;        // "core" / "extra" for the workspace kind, "" for the identity kind
  bool live_store = false;  // an SQLite store that may be open: copied with the backup API
  // When set, `path` is relative to this trusted folder and every folder on the way is opened
  // without following a link: what the agent can swap never leads outside it.
  std::filesystem::path root;
};

struct PackageKind {
  std::string file_prefix;  // "dravimor-velmoran-identity-" / "dravimor-immortality-"
  std::uint64_t schema_version = 1;
  std::optional<std::string> package_type;
  std::string missing_manifest_message;
  std::string log_routine;
};

// "<prefix>%Y%m%d-%H%M%S.zip" in local time.
std::string package_file_name(const PackageKind& kind, common::TimePoint moment);
// Local RFC 3339 with its offset, fraction only when not zero.
std::string local_rfc3339(common::TimePoint moment);

// The bytes of a file to pack: a live SQLite store through the backup API, anything else read
// whole.
common::Result<std::string> read_source(const PackSource& source);

// Writes the package into `target_dir` and returns the PackageExportResult. A failure leaves
// no file behind. `complete_manifest` adds kind-specific keys (the workspace kind's scope)
// once the packed files are known.
using ManifestHook = std::function<void(common::Json& manifest)>;
common::Result<common::Json> write_package(const PackageKind& kind,
                                           const std::filesystem::path& target_dir,
                                           const std::vector<PackSource>& sources,
                                           const ManifestHook& complete_manifest = {});

// An opened package whose manifest is read and whose structure passed the checks.
struct OpenedPackage {
  ZipReader zip;
  common::Json manifest;
  std::uint64_t schema_version = 0;
};

// Why the archive's directory is refused, or nothing: a name twice, an entry larger than
// kMaxEntryBytes, more than kMaxEntries entries or more than kMaxTotalBytes in all.
std::optional<std::string> archive_problem(const std::vector<ZipEntryInfo>& entries);

// The refusals shared by both kinds, in order, then the structural checks: no name twice, no
// entry that the manifest does not list, no oversize entry.
common::Result<OpenedPackage> open_package(const std::filesystem::path& zip_path,
                                           std::string_view missing_manifest_message,
                                           std::uint64_t schema_limit, bool manifest_must_be_utf8);

// The common report keys. `before_check` may answer for one listed element instead of the
// common check; `decorate` adds keys to each check.
struct IntegrityHooks {
  std::function<std::optional<common::Json>(const std::string& name, const common::Json& element)>
      before_check;
  std::function<void(common::Json& check, const common::Json& element)> decorate;
};
common::Json validation_report(const OpenedPackage& package, const IntegrityHooks& hooks);

// The bytes of a listed entry within the limits, or why not.
common::Result<std::string> read_entry(const ZipReader& zip, const ZipEntryInfo& entry);

// Why the disk holding `folder` cannot take `bytes` more, or nothing.
std::optional<std::string> free_space_problem(const std::filesystem::path& folder,
                                              std::uint64_t bytes);

}  // namespace commands::backup
