/*
 * Restores files without being led elsewhere: it checks package names, walks a destination's
 * folders without following links, writes through a folder opened beneath its base, and makes
 * dated safety folders. destination_problem first runs is_safe_package_path, and both split names
 * with path_pieces, so '/' and '\\' count alike everywhere. start_audit_head_afresh copies the
 * head record into the safety folder, so that folder should already exist from new_safety_folder.
 */
#include "commands/backup/restore_files.h"

#include <sys/stat.h>

#include <sqlite3.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <system_error>
#include <vector>

#include "common/beneath.h"
#include "common/fs.h"
#include "common/time.h"

namespace commands::backup {

namespace fs = std::filesystem;

namespace {

// Turns an errno value into the system's message text, used as the error string below.
std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// The pieces between separators, either separator counting; empty ones included.
std::vector<std::string> path_pieces(std::string_view name) {
  // Starting with one empty piece means a name without separators gives one piece, while leading,
  // doubled or trailing separators give empty pieces: "a//b/" gives "a", "", "b", "".
  std::vector<std::string> pieces(1);
  for (const char c : name) {
    if (c == '/' || c == '\\') {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  return pieces;
}

}  // namespace

bool is_safe_package_path(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '/' || name.front() == '\\') return false;
  // A ':' as second character is taken as a drive, so "C:x" and "C:\x" are refused, as is any name
  // such as "a:b".
  if (name.size() >= 2 && name[1] == ':') return false;
  // Only ".." pieces are refused here; "." and empty pieces pass, so "a/./b" counts as safe.
  for (const auto& piece : path_pieces(name)) {
    if (piece == "..") return false;
  }
  return true;
}

std::optional<std::string> destination_problem(const fs::path& root, std::string_view name) {
  if (!is_safe_package_path(name)) return "unsafe path";
  fs::path current = root;
  std::vector<std::string> parts;
  // Empty and "." pieces are dropped, so "a//./b" is walked as "a", then "b".
  for (auto& piece : path_pieces(name)) {
    if (!piece.empty() && piece != ".") parts.push_back(std::move(piece));
  }
  // A name made only of dots and separators, such as "./", leaves nothing to write.
  if (parts.empty()) return "unsafe path";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    current /= parts[i];
    struct stat st {};
    // lstat does not follow a link, so a link anywhere on the way is seen as one.
    if (::lstat(current.c_str(), &st) != 0) {
      // Once a component is missing, nothing below it can exist yet, so no later piece can be a
      // link.
      if (errno == ENOENT) return std::nullopt;  // the rest is created fresh
      return errno_text(errno);
    }
    const bool last = i + 1 == parts.size();
    if (S_ISLNK(st.st_mode))
      return last ? "destination is a link" : "a folder on the way is a link";
    if (!last && !S_ISDIR(st.st_mode)) return "a folder on the way is a file";
    if (last && S_ISDIR(st.st_mode)) return "destination is a folder";
  }
  return std::nullopt;
}

// Opens the target's parent as a base folder and hands only the leaf name to write_beneath.
common::Status write_no_follow(const fs::path& target, std::string_view bytes, fs::perms mode) {
  // The kit's short temp names: a name up to NAME_MAX is written too.
  auto dir = common::open_base(target.parent_path());
  if (!dir) return dir.error();
  return common::write_beneath(*dir, target.filename(), bytes, static_cast<mode_t>(mode));
}

void remove_store_companions(const fs::path& store) {
  // The error_code overloads make a missing companion no error; any failure is ignored.
  std::error_code ec;
  fs::remove(fs::path(store.string() + "-wal"), ec);
  fs::remove(fs::path(store.string() + "-shm"), ec);
}

common::Status start_audit_head_afresh(const fs::path& store, const fs::path& safety) {
  const fs::path head(store.string() + "-head");
  std::error_code ec;
  // Presence is judged without following a link, so a dangling link is still moved aside and
  // removed.
  if (fs::exists(fs::symlink_status(head, ec))) {
    if (auto bytes = common::read_file(head)) {
      (void)write_no_follow(safety / head.filename(), *bytes,
                            fs::perms::owner_read | fs::perms::owner_write);
    }
    // fs::remove returns false without an error when nothing was there; only a real error stops
    // before the store is touched.
    if (!fs::remove(head, ec) && ec) return common::Error{head.string() + ": " + ec.message()};
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(store.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  // The handle is closed on every return, including a failed open that still hands back a handle.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, &sqlite3_close_v2);
  if (rc != SQLITE_OK) return common::Error{raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)};
  // Lets this connection wait up to five seconds for a lock held by another.
  sqlite3_busy_timeout(raw, 5000);
  // A store that never kept settings has no note to drop.
  constexpr const char* kDropNote = "DELETE FROM settings WHERE key = 'audit_head_file'";
  sqlite3_stmt* has_settings = nullptr;
  if (sqlite3_prepare_v2(raw,
                         "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'settings'",
                         -1, &has_settings, nullptr) != SQLITE_OK) {
    return common::Error{sqlite3_errmsg(raw)};
  }
  // SQLITE_DONE means no settings table, so there is nothing to drop; SQLITE_ROW means the table
  // exists; anything else is an error.
  const int found = sqlite3_step(has_settings);
  sqlite3_finalize(has_settings);
  if (found == SQLITE_DONE) return {};
  if (found != SQLITE_ROW || sqlite3_exec(raw, kDropNote, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return common::Error{sqlite3_errmsg(raw)};
  }
  return {};
}

common::Result<fs::path> new_safety_folder(const fs::path& parent, std::string_view name) {
  // The stamp is the current time in whole seconds, shown in local time.
  auto secs = std::chrono::floor<std::chrono::seconds>(common::now_utc());
  std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const fs::path base = parent / std::string(name);
  std::error_code ec;
  // Its error is ignored: a missing base shows up as a non-EEXIST error from mkdir below.
  fs::create_directories(base, ec);
  // mkdir claims a name atomically: a second import in the same second gets "<stamp>-2", and so on
  // up to "-999".
  for (int n = 1; n < 1000; ++n) {
    fs::path candidate =
        base / (n == 1 ? std::string(stamp) : std::string(stamp) + "-" + std::to_string(n));
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) return common::Error{errno_text(errno)};
  }
  return common::Error{"no free safety-copy folder"};
}

}  // namespace commands::backup
