/*
 * Gives a multiply hard-linked regular file its own inode: the content is copied with sendfile to
 * a sibling temp file, that file is renamed over the path, and the old inode, still shared by the
 * other links, is then truncated to zero. Returns false when the path is missing, not a regular
 * file or singly linked, true once relinked, and an Error naming the failed step otherwise.
 */
#include "common/single_link.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"

namespace common {

namespace {

Error failed(const std::string& step, const std::filesystem::path& path) {
  return Error{step + " " + path.string(), std::strerror(errno)};
}

// sendfile advances offset itself; a zero return before size is reached means the file shrank, and
// counts as a failure.
bool copy_all(int from, int to, off_t size) {
  off_t offset = 0;
  while (offset < size) {
    const ssize_t n = ::sendfile(to, from, &offset, static_cast<size_t>(size - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
  }
  return true;
}

}  // namespace

Result<bool> give_single_link(const std::filesystem::path& path) {
  // The old inode is held open from here on, so the one that gets truncated is the one that
  // was copied, whatever happens to the name meanwhile.
  struct stat named {};
  // A symlink or non-regular file is left alone; O_NOFOLLOW below catches a link that appears
  // after this check, reported as ELOOP and treated the same.
  if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return false;
  UniqueFd old(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!old) {
    if (errno == ENOENT || errno == ELOOP) return false;
    return failed("cannot open", path);
  }
  struct stat st {};
  if (::fstat(old.get(), &st) != 0) return failed("cannot inspect", path);
  // A link count of one means the name already owns its inode, so there is nothing to do.
  if (!S_ISREG(st.st_mode) || st.st_nlink <= 1) return false;

  const std::filesystem::path temp = path.string() + ".relink";
  ::unlink(temp.c_str());
  UniqueFd fresh(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fresh) return failed("cannot create", temp);
  if (!copy_all(old.get(), fresh.get(), st.st_size) || ::fsync(fresh.get()) != 0) {
    ::unlink(temp.c_str());
    return failed("cannot copy to", temp);
  }
  fresh.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return failed("cannot replace", path);
  }
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd) {
    ::fsync(dfd.get());
  }
  if (::ftruncate(old.get(), 0) != 0 || ::fsync(old.get()) != 0) {
    return failed("cannot empty the old copy of", path);
  }
  return true;
}

}  // namespace common
