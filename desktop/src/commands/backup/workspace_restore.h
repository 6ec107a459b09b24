// Writing a package's files into the workspace all or nothing. Every file is first unpacked
// beside the workspace under a short name; only when all are there are the originals moved
// aside and the new files renamed in, and any failure puts everything back. The workspace is
// the agent's: every step goes from an open folder, never following a link.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "commands/backup/zip_archive.h"
#include "common/json.h"
#include "common/result.h"

namespace commands::backup {

// One package entry to restore, its name already checked by the rules.
struct RestoreItem {
  const ZipEntryInfo* entry = nullptr;
  std::string blake3;  // as the manifest lists it
};

struct RestoreRequest {
  std::filesystem::path root;  // the workspace
  std::vector<RestoreItem> items;
  // Workspace files (relative) kept in the safety copy besides those the package replaces.
  std::vector<std::string> also_keep;
  std::filesystem::path safety;  // a fresh folder of the app's own
  bool keep_backup = false;      // a replaced file is kept beside it as "<name>.bak"
};

// Why the package's names cannot all land, or nothing: a name that is both a file and a folder
// in the package, or a destination whose place holds a folder, a link or something that is no
// file.
std::optional<std::string> destinations_problem(const std::filesystem::path& root,
                                                const std::vector<RestoreItem>& items);

// The permission bits a restored file gets: the packed ones never wider than 0755 (with an
// execute bit) or 0644, so no group or world access is added; 0644 when none were packed.
mode_t restored_mode(const std::optional<mode_t>& packed);

// {restored, backed_up_files, set_aside: [{name, kept_as}], not_kept: names neither linked nor
// readable, bak_not_made}; an error means the workspace is as it was.
common::Result<common::Json> restore_all_or_nothing(const ZipReader& zip,
                                                    const RestoreRequest& request);

// Test seam: the restore fails just before placing its `n`-th file (counting from 0); -1 never.
void fail_restore_before_for_test(int n);
// Test seam: how many names of the folder beside the workspace a restore lists at most.
void list_beside_workspace_for_test(std::size_t max_entries);

}  // namespace commands::backup
