// The one way to touch files beneath a folder someone else can change (the agent's home, state
// folder and workspace). What lies there is hostile: a link could aim a read, write or remove at
// the user's files, a pipe could hold a reader, a huge file could exhaust memory. Here a base
// folder is opened once; everything beneath it is reached from its descriptor without following
// any link (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, else
// one component at a time with O_NOFOLLOW), only regular files are read, and reads are capped.
// A link met on the way is refused with "<path> is a link", naming it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace common {

// Why an operation failed, for callers to whom some faults are normal (a file not there yet).
enum class FileFault { None, Missing, Link, NotRegular, TooLarge, Exists, Io };

// An open folder and the path it was reached by (errors name paths beneath it by that path).
class Folder {
 public:
  Folder(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  int get() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
};

// Opens a base folder by its path. Links above and at it are followed: they are the user's own
// (/home -> /var/home); only what lies beneath is untrusted.
Result<Folder> open_base(const std::filesystem::path& folder, FileFault* fault = nullptr);
// The same, making the folder and its missing parents first (for bases that are the app's to
// make, such as the agent's home).
Result<Folder> make_base(const std::filesystem::path& folder);

// `relative` names a path beneath the base: absolute names, "." and ".." are refused ("<path>
// leaves <base>"). An empty `relative` is the base itself where a folder is asked for.

Result<Folder> open_dir_beneath(const Folder& base, const std::filesystem::path& relative,
                                FileFault* fault = nullptr);
// Opens the folder, making the missing ones on the way with exactly `mode`.
Result<Folder> make_dirs_beneath(const Folder& base, const std::filesystem::path& relative,
                                 mode_t mode = 0755);

// Opens a regular file for reading; a FIFO, device or socket is refused without waiting.
Result<UniqueFd> open_file_beneath(const Folder& base, const std::filesystem::path& relative,
                                   FileFault* fault = nullptr);
// The whole file, refused when it holds more than `max_bytes` ("<path> is larger than 16 MiB";
// a sparse file counts by its size and is not read).
Result<std::string> read_beneath(const Folder& base, const std::filesystem::path& relative,
                                 std::uintmax_t max_bytes, FileFault* fault = nullptr);

enum class Existing { Replace, Keep };
// Writes the whole file atomically: a temp file beside it (a short random name, so any name
// up to NAME_MAX works) with exactly `mode`, flushed, renamed over the name, the folder
// flushed. A link at the name is replaced, never written through. With Existing::Keep an
// existing name is left alone and the fault is Exists. The folder must exist.
Status write_beneath(const Folder& base, const std::filesystem::path& relative,
                     std::string_view data, mode_t mode = 0644,
                     Existing existing = Existing::Replace, FileFault* fault = nullptr);
// The same with what remains to be read from `source_fd` (any size, in pieces).
Status copy_beneath(const Folder& base, const std::filesystem::path& relative, int source_fd,
                    mode_t mode = 0644);

// Renames within the base; a link named by either path is renamed itself, never followed.
Status rename_beneath(const Folder& base, const std::filesystem::path& from,
                      const std::filesystem::path& to, FileFault* fault = nullptr);
// Removes a file, a link (never what it points to) or a folder with everything in it. Nothing
// there is no error; `found`, when given, says whether there was anything.
Status remove_beneath(const Folder& base, const std::filesystem::path& relative,
                      bool* found = nullptr);

// The entries of a folder ("." and ".." left out), each typed as lstat sees it; a walk opens
// each again beneath the folder, which checks what is really there.
struct DirEntry {
  enum class Kind { File, Dir, Link, Other };
  std::string name;
  Kind kind = Kind::Other;
};
// Far more than any folder the app reads holds; a folder filled with millions of names is not
// listed whole.
inline constexpr std::size_t kMaxListed = 100000;
struct Listing {
  std::vector<DirEntry> entries;
  // The folder holds more than `max_entries` names: the rest were not looked at.
  bool cut = false;
};
// At most `max_entries` entries, in the order the folder gives them.
Result<Listing> list_folder(const Folder& folder, std::size_t max_entries = kMaxListed);

// A path's last component opened as a regular file for reading (no link, no waiting on a
// pipe), for hostile files the caller reaches by path; its folders are the app's own.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path, FileFault* fault = nullptr);
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes,
                                      FileFault* fault = nullptr);
// Reads an open regular file to its end, refused past `max_bytes`; `shown` names it in errors.
Result<std::string> read_capped(int fd, const std::filesystem::path& shown,
                                std::uintmax_t max_bytes, FileFault* fault = nullptr);

// "16 MiB" or "1000 bytes": a size as errors show it.
std::string size_text(std::uintmax_t bytes);

// Test seam: true makes every open beneath a folder walk component by component, as on a
// kernel without openat2.
void resolve_by_walk_only(bool on);
// Whether this kernel resolves beneath a folder with openat2.
bool openat2_available();

}  // namespace common
