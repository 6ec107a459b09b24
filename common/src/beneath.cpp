/*
 * Opens folders and files beneath a base Folder descriptor without following any link, then reads
 * or lists them within limits. A relative path is first split by detail::components, which refuses
 * absolute paths, "." and "..". open_parts and open_file_beneath then try one openat2 call
 * confined to the base; on any failure, or when resolve_by_walk_only is set or openat2 is absent,
 * they walk one component at a time with O_NOFOLLOW so the error names the component that failed.
 * A non-null FileFault pointer is set to the fault's kind on error and to None on success.
 */
#include "common/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "beneath_internal.h"

namespace common {

namespace fs = std::filesystem;

namespace {

// When true, use_openat2 answers false and every lookup walks; a relaxed flag is enough because
// each call only reads it.
std::atomic<bool> g_walk_only{false};

// openat2 refuses a path that would climb out of the given folder, a symbolic link in any
// component, and /proc magic links.
constexpr std::uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
// O_NONBLOCK keeps opening a FIFO or device from hanging before regular_only can refuse it;
// O_NOFOLLOW refuses a link as the last component.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// glibc 2.36 has no wrapper.
int openat2_fd(int dir, const std::string& path, int flags) {
  // Zero-initialised so that mode is 0, which openat2 requires when O_CREAT is not given.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = kResolve;
  // The struct's size tells the kernel which open_how layout is passed; failure returns -1 with
  // errno set.
  return static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
}

bool use_openat2() {
  return !g_walk_only.load(std::memory_order_relaxed) && openat2_available();
}

// Example: {"a", "b", "c"} gives "a/b/c"; no part holds a slash, so no extra separators appear.
std::string joined(std::span<const std::string> parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// An open() failure named for the user; ELOOP under O_NOFOLLOW is the link itself.
Error open_error(FileFault* fault, const fs::path& shown, int err) {
  using detail::file_error;
  if (err == ENOENT) return file_error(fault, FileFault::Missing, shown.string() + " not found");
  if (err == ELOOP) return file_error(fault, FileFault::Link, shown.string() + " is a link");
  // A component before the last was not a folder.
  if (err == ENOTDIR) {
    return file_error(fault, FileFault::NotRegular, shown.string() + " is not a folder");
  }
  // Any other errno is an Io fault with the system's text as the cause.
  return file_error(fault, FileFault::Io, "cannot open " + shown.string(), std::strerror(err));
}

// `fd` when it is a regular file, made blocking again (it was opened without waiting).
Result<UniqueFd> regular_only(UniqueFd fd, const fs::path& shown, FileFault* fault) {
  // fstat on the descriptor checks the object actually opened, not whatever the name points at
  // now.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return detail::file_error(fault, FileFault::Io, "cannot inspect " + shown.string(),
                              std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return detail::file_error(fault, FileFault::NotRegular,
                              shown.string() + " is not a regular file");
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // If F_GETFL fails the descriptor simply stays non-blocking.
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  if (fault) *fault = FileFault::None;
  return fd;
}

Result<UniqueFd> open_file_at(int dir, const std::string& name, const fs::path& shown,
                              FileFault* fault) {
  // O_NOFOLLOW here guards only the last component of `name`; with AT_FDCWD and a full path the
  // earlier components resolve as usual.
  UniqueFd fd(::openat(dir, name.c_str(), kFileFlags));
  if (!fd) return open_error(fault, shown, errno);
  return regular_only(std::move(fd), shown, fault);
}

// The folder `parts` names, one component at a time.
Result<Folder> walk(const Folder& base, std::span<const std::string> parts, FileFault* fault) {
  // Reopening the base as "." gives the loop its own descriptor to replace, leaving the base's
  // descriptor untouched.
  UniqueFd dir(::openat(base.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return open_error(fault, base.path(), errno);
  fs::path shown = base.path();
  for (const auto& name : parts) {
    shown /= name;
    // Each step opens relative to the previous folder's descriptor, so renaming a parent cannot
    // redirect the later steps.
    auto next = detail::open_dir_at(dir.get(), name, shown, fault);
    if (!next) return next.error();
    dir = std::move(*next);
  }
  if (fault) *fault = FileFault::None;
  return Folder(std::move(dir), std::move(shown));
}

}  // namespace

namespace detail {

Error file_error(FileFault* fault, FileFault kind, std::string message, std::string cause) {
  if (fault) *fault = kind;
  return Error{std::move(message), std::move(cause)};
}

// Example: "a/b/" gives {"a", "b"} (the trailing empty name is skipped), "a/./b" and "a/../b" give
// nothing, and "" gives an empty list.
std::optional<std::vector<std::string>> components(const fs::path& relative) {
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty()) continue;
    // An embedded NUL would cut the name short once passed as a C string.
    if (name == "." || name == ".." || name.find('\0') != std::string::npos) return std::nullopt;
    out.push_back(name);
  }
  return out;
}

// Message such as "/base/../x leaves /base", always with an Io fault.
Error leaves(const Folder& base, const fs::path& relative, FileFault* fault) {
  return file_error(fault, FileFault::Io,
                    (base.path() / relative).string() + " leaves " + base.path().string());
}

fs::path shown_path(const Folder& base, std::span<const std::string> parts) {
  fs::path shown = base.path();
  for (const auto& part : parts) shown /= part;
  return shown;
}

Result<UniqueFd> open_dir_at(int dir, const std::string& name, const fs::path& shown,
                             FileFault* fault) {
  UniqueFd fd(::openat(dir, name.c_str(), kDirFlags));
  if (!fd) {
    const int err = errno;
    // O_DIRECTORY is checked before O_NOFOLLOW: ENOTDIR may be a link. Say which.
    struct stat st {};
    // fstatat with AT_SYMLINK_NOFOLLOW looks at the name itself, not at what a link points to.
    if (err == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      return file_error(fault, FileFault::Link, shown.string() + " is a link");
    }
    return open_error(fault, shown, err);
  }
  if (fault) *fault = FileFault::None;
  return fd;
}

Result<Folder> open_parts(const Folder& base, std::span<const std::string> parts,
                          FileFault* fault) {
  // An empty list skips openat2, since joined would give "", and the walk simply reopens the base.
  if (!parts.empty() && use_openat2()) {
    UniqueFd fd(openat2_fd(base.get(), joined(parts), kDirFlags));
    if (fd) {
      if (fault) *fault = FileFault::None;
      return Folder(std::move(fd), shown_path(base, parts));
    }
    // The walk finds which component failed and names it.
  }
  // On the openat2 failure path the walk repeats the lookup and sets the fault itself.
  return walk(base, parts, fault);
}

}  // namespace detail

void resolve_by_walk_only(bool on) {
  g_walk_only.store(on, std::memory_order_relaxed);
}

bool openat2_available() {
  // Probed once, with thread-safe static initialisation. A failure other than ENOSYS, EPERM, E2BIG
  // or EINVAL, such as EACCES on the working folder, still counts as available because the call
  // itself ran.
  static const bool available = [] {
    UniqueFd fd(openat2_fd(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A kernel or seccomp filter without it says ENOSYS or EPERM; an older one E2BIG.
    return fd || (errno != ENOSYS && errno != EPERM && errno != E2BIG && errno != EINVAL);
  }();
  return available;
}

// Example: 2097152 gives "2 MiB"; 1500000 and 0 give "1500000 bytes" and "0 bytes".
std::string size_text(std::uintmax_t bytes) {
  constexpr std::uintmax_t kMiB = 1024u * 1024u;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

Result<Folder> open_base(const fs::path& folder, FileFault* fault) {
  // The base itself is resolved the ordinary way, links included; only what lies beneath it is
  // confined.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return open_error(fault, folder, errno);
  if (fault) *fault = FileFault::None;
  return Folder(std::move(fd), folder);
}

Result<Folder> make_base(const fs::path& folder) {
  std::error_code ec;
  // An existing folder is no error here; open_base then opens it.
  fs::create_directories(folder, ec);
  if (ec) return Error{"cannot create " + folder.string(), ec.message()};
  return open_base(folder);
}

Result<Folder> open_dir_beneath(const Folder& base, const fs::path& relative, FileFault* fault) {
  auto parts = detail::components(relative);
  if (!parts) return detail::leaves(base, relative, fault);
  // An empty relative path yields the base again.
  return detail::open_parts(base, *parts, fault);
}

Result<UniqueFd> open_file_beneath(const Folder& base, const fs::path& relative, FileFault* fault) {
  auto parts = detail::components(relative);
  // A file needs a last name to open, so an empty path is refused like one that leaves the base.
  if (!parts || parts->empty()) return detail::leaves(base, relative, fault);
  const fs::path shown = detail::shown_path(base, *parts);
  if (use_openat2()) {
    UniqueFd fd(openat2_fd(base.get(), joined(*parts), kFileFlags));
    // A file found through openat2 still passes through regular_only; on failure the parent
    // folders are walked and the last name opened so the fault names its component.
    if (fd) return regular_only(std::move(fd), shown, fault);
  }
  auto dir = walk(base, std::span(*parts).first(parts->size() - 1), fault);
  if (!dir) return dir.error();
  return open_file_at(dir->get(), parts->back(), shown, fault);
}

Result<std::string> read_beneath(const Folder& base, const fs::path& relative,
                                 std::uintmax_t max_bytes, FileFault* fault) {
  auto fd = open_file_beneath(base, relative, fault);
  if (!fd) return fd.error();
  // The path shown in errors is the relative path as given, not its cleaned components.
  return read_capped(fd->get(), base.path() / relative, max_bytes, fault);
}

Result<UniqueFd> open_regular_file(const fs::path& path, FileFault* fault) {
  return open_file_at(AT_FDCWD, path.string(), path, fault);
}

Result<std::string> read_regular_file(const fs::path& path, std::uintmax_t max_bytes,
                                      FileFault* fault) {
  auto fd = open_regular_file(path, fault);
  if (!fd) return fd.error();
  return read_capped(fd->get(), path, max_bytes, fault);
}

Result<std::string> read_capped(int fd, const fs::path& shown, std::uintmax_t max_bytes,
                                FileFault* fault) {
  auto too_large = [&] {
    return detail::file_error(fault, FileFault::TooLarge,
                              shown.string() + " is larger than " + size_text(max_bytes));
  };
  struct stat st {};
  // The reported size refuses a large file before any read; if fstat fails, the loop's own check
  // still applies.
  if (::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    return too_large();
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return detail::file_error(fault, FileFault::Io, "cannot read " + shown.string(),
                                std::strerror(errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (fault) *fault = FileFault::None;
  return out;
}

Result<Listing> list_folder(const Folder& folder, std::size_t max_entries) {
  // fdopendir takes the descriptor it is given; the folder keeps its own.
  int copy = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return Error{"cannot list " + folder.path().string(), std::strerror(errno)};
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return Error{"cannot list " + folder.path().string(), std::strerror(errno)};
  }
  Listing out;
  // Entries come in directory order, not sorted.
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Checked before adding, so exactly max_entries are kept and cut is set only when a further
    // entry exists; with 0, the first real entry sets cut.
    if (out.entries.size() == max_entries) {
      out.cut = true;
      break;
    }
    struct stat st {};
    DirEntry entry{name, DirEntry::Kind::Other};
    // If the entry vanished or cannot be inspected, it stays Other; links are reported as Link,
    // not as their targets.
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISREG(st.st_mode)) entry.kind = DirEntry::Kind::File;
      if (S_ISDIR(st.st_mode)) entry.kind = DirEntry::Kind::Dir;
      if (S_ISLNK(st.st_mode)) entry.kind = DirEntry::Kind::Link;
    }
    out.entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  return out;
}

}  // namespace common
