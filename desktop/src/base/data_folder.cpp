/*
 * Tightens the data folder at start-up. The folder is set to 0700, and the vault and its key are
 * each checked for a second hard link. A new key is made when either had one. After that, every
 * regular file directly inside the folder is set to 0600.
 */
#include "base/data_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/agent_platform/vault.h"
#include "base/logging.h"
#include "common/single_link.h"
#include "common/unique_fd.h"
#include "platform/app_folders.h"

namespace base {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// Through the file's own descriptor, never a link: a planted link must not widen or narrow
// something outside the folder.
void restrict_file(const fs::path& file) {
  // O_NONBLOCK keeps the open from waiting on a FIFO placed in the folder; the S_ISREG check then
  // skips it.
  common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & 07777) == kFileMode) return;
  if (::fchmod(fd.get(), kFileMode) == 0) {
    log()->info("secure_data_folder: {} was mode {:o}, now {:o}", file.filename().string(),
                st.st_mode & 07777, kFileMode);
  }
}

// True when the file had another link and now has a name of its own.
bool relinked(const fs::path& file) {
  auto moved = common::give_single_link(file);
  if (!moved) {
    log()->warn("secure_data_folder: {}", common::chained_text(moved.error()));
    return false;
  }
  if (*moved) {
    log()->warn(
        "secure_data_folder: {} had another hard link: moved to a file of its own, the old one "
        "emptied",
        file.filename().string());
  }
  return *moved;
}

}  // namespace

void secure_data_folder() {
  const fs::path folder = platform::app_data_dir();
  struct stat st {};
  // lstat is used so that a link standing in for the folder is not followed; a missing folder ends
  // the work.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & 07777) != kFolderMode && ::chmod(folder.c_str(), kFolderMode) == 0) {
    log()->info("secure_data_folder: {} was mode {:o}, now {:o}", folder.string(),
                st.st_mode & 07777, kFolderMode);
  }
  // Both files are checked before the test, so the key is still relinked when the vault already
  // was.
  const bool vault_exposed = relinked(vault_path());
  const bool key_exposed = relinked(vault_key_path());
  if (vault_exposed || key_exposed) {
    if (auto rotated = rotate_vault_key(); !rotated) {
      log()->warn("secure_data_folder: the vault key could not be replaced: {}",
                  common::chained_text(rotated.error()));
    } else {
      log()->warn("secure_data_folder: the vault key was replaced and the entries written again");
    }
  }
  std::error_code ec;
  // With an error code the iterator does not throw; a folder it cannot open yields no entries.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    restrict_file(entry.path());
  }
}

}  // namespace base
