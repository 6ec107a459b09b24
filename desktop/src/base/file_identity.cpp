/*
 * Stats a path following links and returns its inode, size and modification time in nanoseconds.
 * It returns nothing when the file is missing, not regular, or modified less than two seconds ago.
 */
#include "base/file_identity.h"

#include <sys/stat.h>
#include <time.h>

namespace base {

std::optional<FileIdentity> settled_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec - st.st_mtim.tv_sec < 2) return std::nullopt;
  return FileIdentity{
      static_cast<std::uintmax_t>(st.st_ino), static_cast<std::uintmax_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace base
