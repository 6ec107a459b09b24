#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common {

// Writes to a temp file beside the target, fsyncs it, renames it over the target and fsyncs
// the folder, so a crash leaves either the old or the new file. The temp file's name is the
// target's name followed by `temp_suffix`.
Status write_file_atomic(const std::filesystem::path& target, std::string_view data,
                         std::optional<std::filesystem::perms> mode = {},
                         std::string_view temp_suffix = ".tmp");

// Test seam: called with the temp file's path once it is complete and flushed, right before
// it is renamed over the target (crash tests kill the process here). Empty: no hook.
void set_before_replace_hook(std::function<void(const std::filesystem::path& temp)> hook);

Result<std::string> read_file(const std::filesystem::path& path);

// Makes durable what any writer has written to one file, by name. flush() syncs the file it
// holds open, then looks the name up again: when the name now refers to another file, that
// one is opened (and its folder synced, so the new name survives a power loss) and synced
// too. A file deleted and made anew is thus never left unsynced behind a stale handle.
class FileFlusher {
 public:
  explicit FileFlusher(std::filesystem::path path);
  ~FileFlusher();
  FileFlusher(const FileFlusher&) = delete;
  FileFlusher& operator=(const FileFlusher&) = delete;

  // false: no file has the name now (what was held open is synced).
  Result<bool> flush();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace common
