/*
 * Restores workspace files all or nothing. restore_all_or_nothing holds a process-wide mutex,
 * unpacks and digest-checks every entry into a fresh staging folder beside the workspace, records
 * current files in a SafetyCopy, then moves each file in, parking any original in staging. On any
 * failure roll_back undoes these steps newest first. Staging's destructor removes the folder with
 * whatever remains in it, including originals not turned into .bak files. Callers run
 * destinations_problem beforehand to refuse duplicates, file-and-folder clashes and link
 * destinations.
 */
#include "commands/backup/workspace_restore.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include "commands/backup/logging.h"
#include "commands/backup/package_format.h"
#include "commands/backup/restore_files.h"
#include "commands/backup/workspace_rules.h"
#include "common/beneath.h"
#include "common/blake3.h"
#include "common/fs.h"
#include "common/random.h"
#include "common/text.h"

namespace commands::backup {

namespace fs = std::filesystem;
using common::Json;

namespace {

// -1 matches no item index, so no step fails for a test unless one is set.
std::atomic<int> g_fail_before{-1};
// How many names Staging::make lists beside the workspace when clearing leftovers.
std::atomic<std::size_t> g_listed_beside{common::kMaxListed};

std::string os_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// The entry's name as a relative path of plain pieces.
fs::path relative_of(std::string_view name) {
  fs::path out;
  for (auto part : name_parts(name)) out /= std::string(part);
  return out;
}

std::string shown(const fs::path& rel) {
  return common::lossy_utf8(rel.string());
}

// The folder holding `rel` beneath `base` (made when `make`), never through a link.
common::Result<common::Folder> folder_of(const common::Folder& base, const fs::path& rel,
                                         bool make) {
  const auto parent = rel.parent_path();
  if (make) return common::make_dirs_beneath(base, parent, 0755);
  return common::open_dir_beneath(base, parent);
}

// Copies what the file occupies, holes left as holes: a sparse file costs only its data.
common::Status copy_occupied(int from, int to) {
  struct stat st {};
  if (::fstat(from, &st) != 0) return common::Error{os_text(errno)};
  std::vector<char> buffer(1 << 16);
  off_t at = 0;
  while (at < st.st_size) {
    off_t data = ::lseek(from, at, SEEK_DATA);
    // SEEK_DATA fails when no data lies past `at`; the loop ends and ftruncate keeps the trailing
    // hole.
    if (data < 0) break;  // only a hole remains
    off_t hole = ::lseek(from, data, SEEK_HOLE);
    // When the hole cannot be found, the rest of the file is copied as data.
    if (hole < 0) hole = st.st_size;
    for (off_t pos = data; pos < hole;) {
      const auto want = static_cast<std::size_t>(std::min<off_t>(hole - pos, buffer.size()));
      ssize_t n = ::pread(from, buffer.data(), want, pos);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return common::Error{os_text(errno)};
      // The file ended early; this region stops and ftruncate still sets the size recorded at the
      // start.
      if (n == 0) break;
      if (::pwrite(to, buffer.data(), static_cast<std::size_t>(n), pos) != n) {
        return common::Error{os_text(errno)};
      }
      pos += n;
    }
    at = hole;
  }
  if (::ftruncate(to, st.st_size) != 0) return common::Error{os_text(errno)};
  return {};
}

// The safety copy: each kept file linked (or, on another disk, copied by what it occupies)
// into the app's own folder; a name that cannot be made there is kept under a short one.
class SafetyCopy {
 public:
  SafetyCopy(common::Folder root, common::Folder safety)
      : root_(std::move(root)), safety_(std::move(safety)) {}

  // Keeps the file at `rel`, if one is there. One that can be neither linked nor read is
  // listed, not kept: what the agent made unreadable never blocks a restore.
  void keep(const fs::path& rel) {
    // A path asked for twice, say in both also_keep and the items, is kept once.
    if (!kept_.insert(rel.string()).second) return;
    auto dir = folder_of(root_, rel, false);
    // A missing folder, or a link on the way, means there is nothing to keep.
    if (!dir) return;  // nothing there to keep
    const std::string leaf = rel.filename().string();
    struct stat st {};
    // Only regular files are kept; links and other kinds are passed over.
    if (::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      return;
    }
    // First try: the same relative path inside the safety folder.
    if (auto into = folder_of(safety_, rel, true)) {
      if (place(*dir, leaf, *into, leaf)) {
        files_.push_back(shown(rel));
        return;
      }
    }
    auto aside = common::make_dirs_beneath(safety_, "set-aside", 0700);
    // Short names count up over set-aside and not-kept files so far: the first fallback is "1".
    const std::string short_name = std::to_string(set_aside_.size() + not_kept_.size() + 1);
    if (aside && place(*dir, leaf, *aside, short_name)) {
      set_aside_.push_back(Json{{"name", shown(rel)}, {"kept_as", "set-aside/" + short_name}});
      return;
    }
    not_kept_.push_back(shown(rel));
  }

  Json files() const { return files_; }
  Json set_aside() const { return set_aside_; }
  Json not_kept() const { return not_kept_; }

 private:
  common::Status place(const common::Folder& from, const std::string& leaf,
                       const common::Folder& to, const std::string& name) {
    // With flags 0 linkat does not follow a link at the leaf; a hard link shares the data and
    // costs no copy.
    if (::linkat(from.get(), leaf.c_str(), to.get(), name.c_str(), 0) == 0) {
      struct stat st {};
      // A file swapped for a link since it was looked at is not kept as one.
      if (::fstatat(to.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        return {};
      }
      ::unlinkat(to.get(), name.c_str(), 0);
      return common::Error{"not a regular file"};
    }
    // On another disk, or a file with too many links: copied by what it occupies.
    auto source = common::open_file_beneath(from, leaf);
    if (!source) return source.error();
    // O_EXCL and O_NOFOLLOW mean an existing name is neither overwritten nor followed.
    common::UniqueFd target(::openat(to.get(), name.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target) return common::Error{os_text(errno)};
    if (auto copied = copy_occupied(source->get(), target.get()); !copied) {
      ::unlinkat(to.get(), name.c_str(), 0);
      return copied;
    }
    return {};
  }

  common::Folder root_;
  common::Folder safety_;
  std::set<std::string> kept_;
  Json files_ = Json::array();
  Json set_aside_ = Json::array();
  Json not_kept_ = Json::array();
};

// The folder beside the workspace where files are unpacked, removed again in any case.
class Staging {
 public:
  static constexpr std::string_view kPrefix = ".workspace-restore-";

  // Clears leftover prefixed folders, warns when the listing failed or was cut, then claims a new
  // name.
  static common::Result<Staging> make(const common::Folder& parent) {
    // One left by a restore that was cut off is ours to remove (restores run one at a time).
    // The agent can fill the folder past what is listed: then only what was listed is known.
    auto listing = common::list_folder(parent, g_listed_beside.load());
    if (listing) {
      for (const auto& e : listing->entries) {
        if (e.name.starts_with(kPrefix)) (void)common::remove_beneath(parent, e.name);
      }
    }
    if (!listing || listing->cut) {
      log()->warn(
          "import_immortality_package: folders an interrupted restore left beside the workspace "
          "may remain: {}",
          listing ? "the folder holds more than " + std::to_string(g_listed_beside.load()) +
                        " names, and the rest were not looked at"
                  : common::chained_text(listing.error()));
    }
    // Up to 8 random names; a taken name tries again, any other mkdir error stops.
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string name = std::string(kPrefix) + common::random_alnum(8);
      if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;
        return common::Error{"cannot make a folder beside the workspace: " + os_text(errno)};
      }
      auto dir = common::open_dir_beneath(parent, name);
      if (!dir) return dir.error();
      return Staging(parent, std::move(name), std::move(*dir));
    }
    return common::Error{"cannot make a folder beside the workspace"};
  }
  // The moved-from object's folder is reset so its destructor removes nothing.
  Staging(Staging&& other) noexcept
      : parent_(other.parent_), name_(std::move(other.name_)), dir_(std::move(other.dir_)) {
    other.dir_.reset();
  }
  Staging& operator=(Staging&&) = delete;
  // Removes the whole staging folder: staged files never placed and originals not turned into
  // .bak.
  ~Staging() {
    if (dir_) (void)common::remove_beneath(*parent_, name_);
  }
  const common::Folder& dir() const { return *dir_; }

 private:
  Staging(const common::Folder& parent, std::string name, common::Folder dir)
      : parent_(&parent), name_(std::move(name)), dir_(std::move(dir)) {}
  // Points at the caller's folder, which must outlive this object; in restore_all_or_nothing it is
  // declared first and so destroyed last.
  const common::Folder* parent_;
  std::string name_;
  std::optional<common::Folder> dir_;
};

// Staged files and parked originals get distinct names, "3" and "old-3", so both fit in one
// folder.
std::string staged_name(std::size_t i) {
  return std::to_string(i);
}
std::string original_name(std::size_t i) {
  return "old-" + std::to_string(i);
}

// Unpacks one entry into the staging folder: never past the size the directory states, and
// only what the manifest's digest names.
common::Status stage(const ZipReader& zip, const RestoreItem& item, const common::Folder& dir,
                     const std::string& name) {
  // O_EXCL makes a fresh file, never one already there.
  common::UniqueFd fd(::openat(dir.get(), name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return common::Error{os_text(errno)};
  common::Blake3 hasher;
  // The stream stops at the declared size, and each piece is hashed as it is written.
  auto written =
      zip.stream(*item.entry, item.entry->size, [&](std::string_view piece) -> common::Status {
        hasher.update(piece);
        if (!common::write_all(fd.get(), piece)) return common::Error{os_text(errno)};
        return {};
      });
  if (!written) return written;
  // A mismatch fails the stage; the written file stays in staging until it is removed.
  if (hasher.finalize_hex() != item.blake3) return common::Error{"its content is not as listed"};
  if (::fchmod(fd.get(), restored_mode(item.entry->mode)) != 0) {
    return common::Error{os_text(errno)};
  }
  // Synced before anything in the workspace is changed.
  if (::fsync(fd.get()) != 0) return common::Error{os_text(errno)};
  return {};
}

struct Placed {
  std::size_t index = 0;
  fs::path rel;
  // replaced: the original was moved into staging; in: the staged file was moved into place.
  bool replaced = false;
  bool in = false;
  std::vector<fs::path> made;  // folders made for it, deepest last
};

// The folders on the way to `rel` that are not there yet, shallowest first.
std::vector<fs::path> missing_folders(const common::Folder& root, const fs::path& rel) {
  std::vector<fs::path> out;
  fs::path on_way;
  for (const auto& piece : rel.parent_path()) {
    on_way /= piece;
    common::FileFault fault = common::FileFault::None;
    if (!common::open_dir_beneath(root, on_way, &fault) && fault == common::FileFault::Missing) {
      out.push_back(on_way);
    }
  }
  return out;
}

// Puts the workspace back as it was before `placed` happened, newest first.
void roll_back(const common::Folder& root, const common::Folder& staging,
               const std::vector<Placed>& placed) {
  // Newest first: a folder made for an early item is removed only after later items in it are
  // undone. Failures here are ignored.
  for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
    auto dir = folder_of(root, it->rel, false);
    const std::string leaf = it->rel.filename().string();
    if (dir) {
      if (it->in) {
        (void)::renameat(dir->get(), leaf.c_str(), staging.get(), staged_name(it->index).c_str());
      }
      // RENAME_NOREPLACE keeps a returning original from overwriting whatever now sits at that
      // name.
      if (it->replaced) {
        (void)::renameat2(staging.get(), original_name(it->index).c_str(), dir->get(), leaf.c_str(),
                          RENAME_NOREPLACE);
      }
    }
    for (auto made = it->made.rbegin(); made != it->made.rend(); ++made) {
      auto parent = common::open_dir_beneath(root, made->parent_path());
      // AT_REMOVEDIR removes only an empty folder.
      if (parent) (void)::unlinkat(parent->get(), made->filename().c_str(), AT_REMOVEDIR);
    }
  }
}

// Moves the original aside (when there is one) and renames the staged file in.
common::Status place(const common::Folder& root, const common::Folder& staging, Placed& p) {
  // Taken before the folders are made, so only the ones this step creates are recorded.
  p.made = missing_folders(root, p.rel);
  auto dir = folder_of(root, p.rel, true);
  if (!dir) return dir.error();
  const std::string leaf = p.rel.filename().string();
  struct stat st {};
  // The destination is checked again at the moment of writing; only a regular file may be
  // replaced.
  if (::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) {
      return common::Error{S_ISLNK(st.st_mode)   ? "the destination is a link"
                           : S_ISDIR(st.st_mode) ? "the destination is a folder"
                                                 : "the destination is no file"};
    }
    if (::renameat(dir->get(), leaf.c_str(), staging.get(), original_name(p.index).c_str()) != 0) {
      return common::Error{os_text(errno)};
    }
    // Set only after the move succeeded, so roll_back returns only what was actually moved.
    p.replaced = true;
  }
  // RENAME_NOREPLACE fails instead of overwriting anything that appeared at the name meanwhile.
  if (::renameat2(staging.get(), staged_name(p.index).c_str(), dir->get(), leaf.c_str(),
                  RENAME_NOREPLACE) != 0) {
    return common::Error{os_text(errno)};
  }
  p.in = true;
  return {};
}

}  // namespace

// No packed mode gives 0644; any execute bit allows up to 0755, else up to 0644, and the packed
// bits are masked by that. 04777 gives 0755, 0666 gives 0644, 0600 stays 0600.
mode_t restored_mode(const std::optional<mode_t>& packed) {
  if (!packed) return 0644;
  const mode_t widest = (*packed & 0111) ? 0755 : 0644;
  return *packed & widest;
}

void fail_restore_before_for_test(int n) {
  g_fail_before = n;
}

void list_beside_workspace_for_test(std::size_t max_entries) {
  g_listed_beside = max_entries;
}

// Two passes: the first gathers every normalized file path and each of its parent folders, the
// second refuses a file that is also another's folder, then runs destination_problem. "a" with
// "a/b" is refused; "a//b" with "a/b" counts as named twice.
std::optional<std::string> destinations_problem(const fs::path& root,
                                                const std::vector<RestoreItem>& items) {
  std::set<std::string> files;
  std::set<std::string> folders;
  for (const auto& item : items) {
    const std::string rel = relative_of(item.entry->name).string();
    if (!files.insert(rel).second) return item.entry->name + " \u2014 the package names it twice";
    for (auto p = fs::path(rel).parent_path(); !p.empty(); p = p.parent_path()) {
      folders.insert(p.string());
    }
  }
  for (const auto& item : items) {
    const std::string rel = relative_of(item.entry->name).string();
    if (folders.contains(rel)) {
      return item.entry->name + " \u2014 the package holds it both as a file and as a folder";
    }
    if (auto problem = destination_problem(root, rel))
      return item.entry->name + " \u2014 " + *problem;
  }
  return std::nullopt;
}

common::Result<Json> restore_all_or_nothing(const ZipReader& zip, const RestoreRequest& request) {
  // One restore per process at a time, which Staging::make relies on when it removes leftover
  // folders.
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  auto fail = [](const std::string& why) {
    return common::Error{"The restore stopped: " + why + ". Nothing was changed."};
  };
  auto parent = common::make_base(request.root.parent_path());
  if (!parent) return fail(common::chained_text(parent.error()));
  const fs::path root_name = request.root.filename();
  // The workspace is made if missing; one already there is used as is.
  if (::mkdirat(parent->get(), root_name.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail("cannot make the workspace: " + os_text(errno));
  }
  auto root = common::open_dir_beneath(*parent, root_name);
  if (!root) return fail(common::chained_text(root.error()));

  auto staging = Staging::make(*parent);
  if (!staging) return fail(common::chained_text(staging.error()));
  // Every entry is unpacked and checked before the workspace changes; a failure returns and
  // Staging's destructor clears what was unpacked.
  for (std::size_t i = 0; i < request.items.size(); ++i) {
    if (auto staged = stage(zip, request.items[i], staging->dir(), staged_name(i)); !staged) {
      return fail("could not unpack " + request.items[i].entry->name + " (" +
                  common::chained_text(staged.error()) + ")");
    }
  }

  auto safety_dir = common::open_base(request.safety);
  if (!safety_dir) return fail(common::chained_text(safety_dir.error()));
  // A second handle because SafetyCopy takes ownership of its own, while `root` stays in use for
  // placing.
  auto root_again = common::open_dir_beneath(*parent, root_name);
  if (!root_again) return fail(common::chained_text(root_again.error()));
  SafetyCopy safety(std::move(*root_again), std::move(*safety_dir));
  for (const auto& rel : request.also_keep) safety.keep(rel);
  // Kept before any file is placed, so originals are still in their places.
  for (const auto& item : request.items) safety.keep(relative_of(item.entry->name));

  std::vector<Placed> placed;
  for (std::size_t i = 0; i < request.items.size(); ++i) {
    Placed p{i, relative_of(request.items[i].entry->name), false, false, {}};
    // Stops at the chosen index for tests, before that item is placed.
    common::Status done = static_cast<int>(i) == g_fail_before.load()
                              ? common::Status(common::Error{"stopped for a test"})
                              : place(*root, staging->dir(), p);
    if (!done) {
      // What this step changed is undone with the rest.
      placed.push_back(std::move(p));
      roll_back(*root, staging->dir(), placed);
      return fail("could not write " + request.items[i].entry->name + " (" +
                  common::chained_text(done.error()) + ")");
    }
    placed.push_back(std::move(p));
  }

  Json restored = Json::array();
  Json not_kept_beside = Json::array();
  for (const auto& p : placed) {
    restored.push_back(request.items[p.index].entry->name);
    // A .bak is made only when asked and an original was moved aside; renameat replaces an
    // existing file of that name. When it fails, the original goes with staging but remains in the
    // safety copy.
    if (!request.keep_backup || !p.replaced) continue;
    auto dir = folder_of(*root, p.rel, false);
    const std::string bak = p.rel.filename().string() + ".bak";
    if (!dir || ::renameat(staging->dir().get(), original_name(p.index).c_str(), dir->get(),
                           bak.c_str()) != 0) {
      not_kept_beside.push_back(request.items[p.index].entry->name);
    }
  }
  return Json{{"restored", restored},
              {"backed_up_files", safety.files()},
              {"set_aside", safety.set_aside()},
              {"not_kept", safety.not_kept()},
              {"bak_not_made", not_kept_beside}};
}

}  // namespace commands::backup
