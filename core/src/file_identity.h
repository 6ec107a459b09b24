// Which file a name or descriptor is (device and inode), read without asking for its times.
// A stat that reads a file's times makes the kernel give the next write a fresh fine-grained
// time, and the next fdatasync then writes the inode to disk too: one more wait on the disk per
// flush of a file checked at every flush.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <optional>

namespace velmoran::core {

struct FileIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};

// `path` relative to `dir` (AT_FDCWD: the working folder); an empty `path` with AT_EMPTY_PATH in
// `flags` names `dir` itself.
inline std::optional<FileIdentity> file_identity(int dir, const char* path, int flags = 0) {
  struct statx sx {};
  if (::statx(dir, path, flags, STATX_INO, &sx) != 0 || (sx.stx_mask & STATX_INO) == 0) {
    return std::nullopt;
  }
  return FileIdentity{static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)),
                      static_cast<std::uint64_t>(sx.stx_ino)};
}

}  // namespace velmoran::core
