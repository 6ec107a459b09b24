// Whether a file may have changed since it was last read, without reading it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace base {

// A regular file's inode, size and change times. Equal identities mean equal contents once
// the status change time (which no program can set back, unlike the modification time that
// package managers fix) is older than the file system's clock tick: a rewrite within the same
// tick may keep them all (git's "racy" files), so a file changed in the last two seconds has
// none.
struct FileIdentity {
  std::uintmax_t inode = 0;
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Follows links; nothing for a missing, non-regular or just changed file.
std::optional<FileIdentity> settled_identity(const std::filesystem::path& path);

}  // namespace base
