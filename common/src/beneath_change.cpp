// The changing half of the kit: folders made, files written, renamed and removed beneath a base.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "beneath_internal.h"
#include "common/beneath.h"
#include "common/fs.h"
#include "common/random.h"
#include "replace_file.h"

namespace common {

namespace fs = std::filesystem;

namespace {

using detail::file_error;

// Deeper than any folder the app removes on purpose; past it a planted tree is refused rather
// than holding a descriptor per level.
constexpr int kMaxRemoveDepth = 128;
// Passes over a folder the agent keeps filling while it is emptied.
constexpr int kMaxRemovePasses = 64;

// Message "what path" with the system's text as the cause; no FileFault is set.
Error io_error(const std::string& what, const fs::path& shown, int err) {
  return Error{what + " " + shown.string(), std::strerror(err)};
}

// The file is written through a temp file in the same parent folder, which is opened without
// following links; `fill` produces its contents.
Status write_with(const Folder& base, const fs::path& relative, mode_t mode, bool keep_existing,
                  FileFault* fault, const detail::Fill& fill) {
  auto parts = detail::components(relative);
  if (!parts || parts->empty()) return detail::leaves(base, relative, fault);
  auto dir = detail::open_parts(base, std::span(*parts).first(parts->size() - 1), fault);
  if (!dir) return dir.error();
  const fs::path shown = dir->path() / parts->back();
  // Short, so that a name up to NAME_MAX still has a temp file beside it.
  const std::string temp = "." + random_alnum(12) + ".tmp";
  const detail::ReplaceJob job{.dir_fd = dir->get(),
                               .dir_shown = dir->path(),
                               .name = parts->back(),
                               .temp = temp,
                               .fresh_temp = true,
                               .mode = mode,
                               .keep_existing = keep_existing};
  // No failure means the new file is in place under its name.
  auto failure = detail::replace_file(job, fill);
  if (!failure) {
    if (fault) *fault = FileFault::None;
    return {};
  }
  using Step = detail::ReplaceStep;
  // Returns before the unlink below, which the later steps need to remove the temp file they leave
  // behind.
  if (failure->step == Step::Create) {
    return file_error(fault, FileFault::Io, "cannot create a temp file for " + shown.string(),
                      std::strerror(failure->error));
  }
  ::unlinkat(dir->get(), temp.c_str(), 0);
  // With keep_existing, EEXIST at the rename means the name was already taken, reported as an
  // Exists fault.
  if (failure->step == Step::Rename && keep_existing && failure->error == EEXIST) {
    return file_error(fault, FileFault::Exists, shown.string() + " already exists");
  }
  // Indexed by the step's numeric value, so the order must follow detail::ReplaceStep's
  // enumerators; slot 0 belongs to Create, which returned above.
  static constexpr std::string_view kWhat[] = {"", "cannot write", "cannot read the source of",
                                               "cannot flush", "cannot rename over"};
  return file_error(fault, FileFault::Io,
                    std::string(kWhat[static_cast<int>(failure->step)]) + " " + shown.string(),
                    std::strerror(failure->error));
}

// Declared ahead because folder removal and entry removal call each other.
Status remove_entry(int dir, const std::string& name, const fs::path& shown, int depth);

// Removes everything in the open folder `fd`, through descriptors only.
Status empty_folder(int fd, const fs::path& shown, int depth) {
  // Past this depth the removal stops instead of holding one more descriptor per level.
  if (depth > kMaxRemoveDepth) return Error{"cannot remove " + shown.string(), "nested too deep"};
  // fdopendir takes over the descriptor and closedir closes it, so a copy keeps `fd` open for the
  // caller.
  int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return io_error("cannot list", shown, errno);
  DIR* listing = ::fdopendir(copy);
  if (!listing) {
    ::close(copy);
    return io_error("cannot list", shown, errno);
  }
  Status result;
  // Passes repeat while every removal succeeds and each pass found something; a pass that sees no
  // entry ends the loop with success.
  for (int pass = 0; result; ++pass) {
    if (pass == kMaxRemovePasses) {
      result = Error{"cannot remove " + shown.string(), "it keeps changing"};
      break;
    }
    ::rewinddir(listing);
    bool seen = false;
    while (dirent* e = ::readdir(listing)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      seen = true;
      // The first failed removal ends both loops and becomes the result.
      result = remove_entry(fd, name, shown / name, depth);
      if (!result) break;
    }
    if (!seen) break;
  }
  ::closedir(listing);
  return result;
}

// Removes `name` in `dir`: a folder is emptied through its own descriptor; anything else,
// links included, is unlinked itself. What the agent swaps in meanwhile is looked at again.
Status remove_entry(int dir, const std::string& name, const fs::path& shown, int depth) {
  for (int attempt = 0; attempt < kMaxRemovePasses; ++attempt) {
    struct stat st {};
    // An entry already gone counts as removed.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return io_error("cannot remove", shown, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return {};
      // EISDIR means a folder replaced the entry after fstatat, so it is looked at again.
      if (errno == EISDIR) continue;
      return io_error("cannot remove", shown, errno);
    }
    UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      if (errno == ENOENT) return {};
      // ELOOP or ENOTDIR means a link or file replaced the folder after fstatat; retry rather than
      // follow it.
      if (errno == ELOOP || errno == ENOTDIR) continue;
      return io_error("cannot remove", shown, errno);
    }
    if (auto emptied = empty_folder(sub.get(), shown, depth + 1); !emptied) return emptied;
    // The folder is removed by name only after it was emptied through its own descriptor.
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    // ENOTEMPTY or EEXIST means it was refilled after emptying and ENOTDIR that it was swapped;
    // either way the next attempt starts over.
    if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR) {
      return io_error("cannot remove", shown, errno);
    }
  }
  return Error{"cannot remove " + shown.string(), "it keeps changing"};
}

}  // namespace

Result<Folder> make_dirs_beneath(const Folder& base, const fs::path& relative, mode_t mode) {
  auto parts = detail::components(relative);
  if (!parts) return detail::leaves(base, relative, nullptr);
  // When the whole path already exists, it is opened as is, with no folder made or mode changed;
  // an empty path yields the base.
  if (auto there = detail::open_parts(base, *parts, nullptr)) return there;
  UniqueFd fd(::openat(base.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return io_error("cannot open", base.path(), errno);
  fs::path shown = base.path();
  for (const auto& name : *parts) {
    shown /= name;
    // EEXIST is accepted, but the existing name is then opened with links refused, so a link in
    // its place fails.
    const bool made = ::mkdirat(fd.get(), name.c_str(), mode) == 0;
    if (!made && errno != EEXIST) return io_error("cannot create", shown, errno);
    auto next = detail::open_dir_at(fd.get(), name, shown, nullptr);
    if (!next) return next.error();
    // mkdirat's bits are narrowed by the umask; a folder the kit makes has exactly `mode`.
    if (made && ::fchmod(next->get(), mode) != 0) return io_error("cannot create", shown, errno);
    fd = std::move(*next);
  }
  return Folder(std::move(fd), std::move(shown));
}

Status write_beneath(const Folder& base, const fs::path& relative, std::string_view data,
                     mode_t mode, Existing existing, FileFault* fault) {
  // Existing::Keep makes the final rename refuse a name that is already taken.
  return write_with(base, relative, mode, existing == Existing::Keep, fault,
                    detail::fill_with(data));
}

Status copy_beneath(const Folder& base, const fs::path& relative, int source_fd, mode_t mode) {
  // Always replaces an existing file, and reports no FileFault.
  return write_with(base, relative, mode, false, nullptr,
                    [source_fd](int fd) -> std::optional<detail::ReplaceFailure> {
                      char buf[65536];
                      for (;;) {
                        // Reads from the source's current offset to its end, retrying on EINTR.
                        ssize_t n = ::read(source_fd, buf, sizeof buf);
                        if (n < 0 && errno == EINTR) continue;
                        if (n < 0) return detail::ReplaceFailure{detail::ReplaceStep::Read, errno};
                        if (n == 0) return std::nullopt;
                        if (!write_all(fd, std::string_view(buf, static_cast<std::size_t>(n)))) {
                          return detail::ReplaceFailure{detail::ReplaceStep::Write, errno};
                        }
                      }
                    });
}

Status rename_beneath(const Folder& base, const fs::path& from, const fs::path& to,
                      FileFault* fault) {
  auto from_parts = detail::components(from);
  if (!from_parts || from_parts->empty()) return detail::leaves(base, from, fault);
  auto to_parts = detail::components(to);
  if (!to_parts || to_parts->empty()) return detail::leaves(base, to, fault);
  // Both parent folders are opened without following links before a single renameat moves the
  // entry between them.
  auto from_dir =
      detail::open_parts(base, std::span(*from_parts).first(from_parts->size() - 1), fault);
  if (!from_dir) return from_dir.error();
  auto to_dir = detail::open_parts(base, std::span(*to_parts).first(to_parts->size() - 1), fault);
  if (!to_dir) return to_dir.error();
  if (::renameat(from_dir->get(), from_parts->back().c_str(), to_dir->get(),
                 to_parts->back().c_str()) != 0) {
    const int err = errno;
    // A missing source or parent is a Missing fault; anything else is Io.
    return file_error(fault, err == ENOENT ? FileFault::Missing : FileFault::Io,
                      "cannot rename " + (from_dir->path() / from_parts->back()).string() + " to " +
                          (to_dir->path() / to_parts->back()).string(),
                      std::strerror(err));
  }
  if (fault) *fault = FileFault::None;
  return {};
}

Status remove_beneath(const Folder& base, const fs::path& relative, bool* found) {
  if (found) *found = false;
  auto parts = detail::components(relative);
  if (!parts || parts->empty()) return detail::leaves(base, relative, nullptr);
  FileFault fault = FileFault::None;
  auto dir = detail::open_parts(base, std::span(*parts).first(parts->size() - 1), &fault);
  if (!dir) {
    // A missing parent means nothing to remove: success, with found left false.
    if (fault == FileFault::Missing) return {};
    return dir.error();
  }
  struct stat st {};
  // found records whether the entry existed just before removal began; the removal below also
  // succeeds when it is already gone.
  if (found) *found = ::fstatat(dir->get(), parts->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  return remove_entry(dir->get(), parts->back(), dir->path() / parts->back(), 0);
}

}  // namespace common
