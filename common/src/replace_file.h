// The one atomic whole-file write: the kit's writes beneath a folder and the path-based writers
// of the app's own files are thin calls into it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace common::detail {

enum class ReplaceStep { Create, Write, Read, Flush, Rename };

struct ReplaceFailure {
  ReplaceStep step;
  int error;  // errno
};

struct ReplaceJob {
  int dir_fd = -1;
  const std::filesystem::path& dir_shown;  // the folder's path, for the hook
  std::string_view name;
  std::string_view temp;
  // A fresh temp name is created exclusively; a fixed one is reused (truncated).
  bool fresh_temp = true;
  // Exactly these bits; none: 0644 less the umask.
  std::optional<mode_t> mode;
  // The rename fails with EEXIST where `name` is already taken.
  bool keep_existing = false;
};

// Writes what `fill` puts into the temp file's descriptor (it returns the failure, or nothing),
// flushes it, renames it over `name` in the folder and flushes the folder. Only a regular file
// is ever written: a link at the temp name is refused, a link at `name` is replaced. The temp
// file stays behind after a failure; the caller decides.
using Fill = std::function<std::optional<ReplaceFailure>(int fd)>;
std::optional<ReplaceFailure> replace_file(const ReplaceJob& job, const Fill& fill);

// replace_file for a path of the app's own: the folder is opened by its path (links above
// followed, as the user made them) and the temp file `temp` in it is reused.
std::optional<ReplaceFailure> replace_at_path(const std::filesystem::path& target,
                                              std::string_view temp, std::string_view data,
                                              std::optional<std::filesystem::perms> mode);

// A fill that writes `data`.
Fill fill_with(std::string_view data);

// The test hook of set_before_replace_hook (common/fs.h).
std::function<void(const std::filesystem::path& temp)>& before_replace_hook();

}  // namespace common::detail
