#include "base/agent_platform/agent_file.h"

#include "base/agent_platform/agent_paths.h"
#include "common/random.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

namespace base {

namespace fs = std::filesystem;

namespace {

common::Error fail(AgentFileFault* fault, AgentFileFault kind, std::string message) {
  if (fault) *fault = kind;
  return common::Error{std::move(message)};
}

// An open() failure named for the user; ELOOP under O_NOFOLLOW is the link itself.
common::Error open_error(AgentFileFault* fault, const fs::path& shown, int err) {
  if (err == ENOENT) return fail(fault, AgentFileFault::Missing, shown.string() + " not found");
  if (err == ELOOP) return fail(fault, AgentFileFault::Link, shown.string() + " is a link");
  if (err == ENOTDIR) {
    return fail(fault, AgentFileFault::NotRegular,
                shown.string() + " is not a folder (or a link on its way)");
  }
  return fail(fault, AgentFileFault::Io,
              "cannot open " + shown.string() + ": " + std::strerror(err));
}

// A relative path's components; nothing for a name that could leave the root.
std::optional<std::vector<std::string>> components(const fs::path& relative) {
  if (relative.is_absolute() || relative.has_root_name()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty()) continue;
    if (name == "." || name == "..") return std::nullopt;
    out.push_back(name);
  }
  return out;
}

}  // namespace

std::string size_text(std::uintmax_t bytes) {
  constexpr std::uintmax_t kMiB = 1024u * 1024u;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

common::Result<common::UniqueFd> open_file_at(int dir_fd, const std::string& name,
                                              const fs::path& shown, AgentFileFault* fault) {
  // O_NONBLOCK: opening a fifo must not wait for a writer; it is refused below anyway.
  common::UniqueFd fd(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return open_error(fault, shown, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return fail(fault, AgentFileFault::Io,
                "cannot inspect " + shown.string() + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(fault, AgentFileFault::NotRegular, shown.string() + " is not a regular file");
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  if (fault) *fault = AgentFileFault::None;
  return fd;
}

common::Result<common::UniqueFd> open_dir_at(int dir_fd, const std::string& name,
                                             const fs::path& shown, AgentFileFault* fault) {
  common::UniqueFd fd(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    // ENOTDIR may be a link (O_DIRECTORY is checked before O_NOFOLLOW): say which.
    struct stat st {};
    if (err == ENOTDIR && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      return fail(fault, AgentFileFault::Link, shown.string() + " is a link");
    }
    return open_error(fault, shown, err);
  }
  if (fault) *fault = AgentFileFault::None;
  return fd;
}

common::Result<std::string> read_open_file(int fd, const fs::path& shown, std::uintmax_t max_bytes,
                                           AgentFileFault* fault) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    return fail(fault, AgentFileFault::TooLarge,
                shown.string() + " is larger than " + size_text(max_bytes));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return fail(fault, AgentFileFault::Io,
                  "cannot read " + shown.string() + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return fail(fault, AgentFileFault::TooLarge,
                  shown.string() + " is larger than " + size_text(max_bytes));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (fault) *fault = AgentFileFault::None;
  return out;
}

common::Result<common::UniqueFd> open_agent_file(const fs::path& path, AgentFileFault* fault) {
  return open_file_at(AT_FDCWD, path.string(), path, fault);
}

common::Result<std::string> read_agent_file(const fs::path& path, std::uintmax_t max_bytes,
                                            AgentFileFault* fault) {
  auto fd = open_agent_file(path, fault);
  if (!fd) return fd.error();
  return read_open_file(fd->get(), path, max_bytes, fault);
}

common::Result<common::UniqueFd> open_dir_beneath(const fs::path& root, const fs::path& relative,
                                                  AgentFileFault* fault) {
  auto parts = components(relative);
  if (!parts) {
    return fail(fault, AgentFileFault::Io, (root / relative).string() + " leaves " + root.string());
  }
  common::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return open_error(fault, root, errno);
  fs::path shown = root;
  for (const auto& name : *parts) {
    shown /= name;
    auto next = open_dir_at(dir.get(), name, shown, fault);
    if (!next) return next.error();
    dir = std::move(*next);
  }
  if (fault) *fault = AgentFileFault::None;
  return dir;
}

common::Result<common::UniqueFd> open_file_beneath(const fs::path& root, const fs::path& relative,
                                                   AgentFileFault* fault) {
  auto parts = components(relative);
  if (!parts || parts->empty()) {
    return fail(fault, AgentFileFault::Io, (root / relative).string() + " leaves " + root.string());
  }
  auto dir = open_dir_beneath(root, relative.parent_path(), fault);
  if (!dir) return dir.error();
  return open_file_at(dir->get(), parts->back(), root / relative, fault);
}

common::Result<std::string> read_file_beneath(const fs::path& root, const fs::path& relative,
                                              std::uintmax_t max_bytes, AgentFileFault* fault) {
  auto fd = open_file_beneath(root, relative, fault);
  if (!fd) return fd.error();
  return read_open_file(fd->get(), root / relative, max_bytes, fault);
}

common::Result<common::UniqueFd> make_dir_beneath(const fs::path& root, const fs::path& relative) {
  auto parts = components(relative);
  if (!parts) return common::Error{(root / relative).string() + " leaves " + root.string()};
  common::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return open_error(nullptr, root, errno);
  fs::path shown = root;
  for (const auto& name : *parts) {
    shown /= name;
    if (::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return common::Error{"cannot create " + shown.string(), std::strerror(errno)};
    }
    auto next = open_dir_at(dir.get(), name, shown);
    if (!next) return next.error();
    dir = std::move(*next);
  }
  return dir;
}

namespace {

bool write_all(int fd, const char* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A fresh temp file beside `name` (O_EXCL, no link), filled by `fill`, flushed and renamed over
// `name`. `fill` returns the failed step's text, or nothing.
common::Status replace_at(int dir_fd, const std::string& name, mode_t mode, const fs::path& shown,
                          const std::function<std::optional<std::string>(int fd)>& fill) {
  const std::string temp = "." + name + "." + common::random_alnum(10) + ".tmp";
  common::UniqueFd fd(
      ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) {
    return common::Error{"cannot create a temp file for " + shown.string(), std::strerror(errno)};
  }
  auto fail = [&](const std::string& what) {
    common::Error e{what + " " + shown.string(), std::strerror(errno)};
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return e;
  };
  (void)::fchmod(fd.get(), mode);
  if (auto failed = fill(fd.get())) return fail(*failed);
  if (::fsync(fd.get()) != 0) return fail("cannot flush");
  fd.reset();
  if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
    return fail("cannot rename over");
  }
  (void)::fsync(dir_fd);
  return {};
}

}  // namespace

common::Status write_file_at(int dir_fd, const std::string& name, std::string_view data,
                             mode_t mode, const fs::path& shown) {
  return replace_at(dir_fd, name, mode, shown, [&](int fd) -> std::optional<std::string> {
    if (!write_all(fd, data.data(), data.size())) return "cannot write";
    return std::nullopt;
  });
}

common::Status write_file_beneath(const fs::path& root, const fs::path& relative,
                                  std::string_view data, mode_t mode) {
  auto parts = components(relative);
  if (!parts || parts->empty()) {
    return common::Error{(root / relative).string() + " leaves " + root.string()};
  }
  auto dir = make_dir_beneath(root, relative.parent_path());
  if (!dir) return dir.error();
  return write_file_at(dir->get(), parts->back(), data, mode, root / relative);
}

common::Result<common::UniqueFd> make_agent_dir(const fs::path& relative) {
  std::error_code ec;
  fs::create_directories(agent_home_dir(), ec);
  return make_dir_beneath(agent_home_dir(), relative);
}

common::Status write_agent_file(const fs::path& relative, std::string_view data, mode_t mode) {
  std::error_code ec;
  fs::create_directories(agent_home_dir(), ec);
  return write_file_beneath(agent_home_dir(), relative, data, mode);
}

common::Status copy_file_at(int src_fd, int dir_fd, const std::string& name, mode_t mode,
                            const fs::path& shown) {
  return replace_at(dir_fd, name, mode, shown, [&](int fd) -> std::optional<std::string> {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(src_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return "cannot read the source of";
      if (n == 0) return std::nullopt;
      if (!write_all(fd, buf, static_cast<std::size_t>(n))) return "cannot write";
    }
  });
}

common::Result<std::vector<DirEntry>> list_dir_at(int dir_fd, const fs::path& shown) {
  // fdopendir takes the descriptor it is given; the caller keeps its own.
  int copy = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return common::Error{"cannot list " + shown.string(), std::strerror(errno)};
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return common::Error{"cannot list " + shown.string(), std::strerror(errno)};
  }
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    DirEntry entry{name, DirEntry::Kind::Other};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISREG(st.st_mode)) entry.kind = DirEntry::Kind::File;
      if (S_ISDIR(st.st_mode)) entry.kind = DirEntry::Kind::Dir;
      if (S_ISLNK(st.st_mode)) entry.kind = DirEntry::Kind::Link;
    }
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  return out;
}

}  // namespace base
