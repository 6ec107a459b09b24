/*
 * Writes front-end content to disk and proposes where backups should go. write_file accepts only
 * an absolute path the save dialog granted. export_to_downloads accepts only a bare name, which it
 * places in the downloads folder. Both write through write_no_follow with kUserFile permissions.
 * The downloads folder comes from XDG's user-dirs.dirs when it names one, else home/Downloads.
 */
#include "commands/backup/file_helpers.h"

#include <cstdlib>
#include <system_error>

#include "base/dialog_grants.h"
#include "commands/backup/restore_files.h"
#include "common/fs.h"
#include "common/text.h"
#include "platform/known_folders.h"

#ifndef QM_CLOUD_URL
// Empty unless the build defines it, so with no environment override the url is empty.
#define QM_CLOUD_URL ""
#endif
#ifndef QM_CLOUD_ANON_KEY
#define QM_CLOUD_ANON_KEY ""
#endif

namespace commands::backup {

namespace fs = std::filesystem;

namespace {

// 0644: owner read-write, group and others read-only.
constexpr fs::perms kUserFile =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

std::string setting(const char* env, const char* built_in) {
  const char* v = std::getenv(env);
  // An unset or empty variable falls back to the built-in value.
  return v && *v ? v : built_in;
}

fs::path home_folder() {
  auto folders = platform::known_folders();
  if (folders) return folders->profile;
  // Used when the known folders cannot be had.
  return platform::fallback_root();
}

// The user's downloads folder: XDG's when configured, else "Downloads" in the home folder.
fs::path xdg_downloads() {
  const auto home = home_folder();
  auto config = platform::config_home();
  if (config) {
    auto text = common::read_file(*config / "user-dirs.dirs");
    if (text) {
      constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
      auto at = text->find(kKey);
      if (at != std::string::npos) {
        auto end = text->find('"', at + kKey.size());
        auto value = text->substr(at + kKey.size(), end - at - kKey.size());
        // For example, XDG_DOWNLOAD_DIR="$HOME/Dl" gives home/Dl. An absolute value is used as is,
        // and anything else falls through to home/Downloads.
        if (value.starts_with("$HOME/")) return home / value.substr(6);
        if (value.starts_with("/")) return value;
      }
    }
  }
  return home / "Downloads";
}

}  // namespace

fs::path downloads_dir() {
  return xdg_downloads();
}

common::Result<std::string> write_file(const std::string& path, const std::string& content) {
  const fs::path target(path);
  // Relative paths are refused before the grant is even checked.
  if (!target.is_absolute() || !base::is_granted_save_path(target)) {
    return common::Error{
        "Failed to write file: only a file chosen in a save dialog can be written"};
  }
  if (auto written = write_no_follow(target, content, kUserFile); !written) {
    return common::caused_by("Failed to write file", written.error());
  }
  // Returns the path as the caller gave it.
  return path;
}

common::Result<std::string> export_to_downloads(const std::string& filename,
                                                const std::string& content) {
  const fs::path dir = downloads_dir();
  std::error_code ec;
  // The error is ignored here; a missing folder then shows up as the write's failure.
  fs::create_directories(dir, ec);
  // Refuses names that could leave the folder: empty or dot names, either platform's separators, a
  // drive colon, and an embedded NUL.
  if (filename.empty() || filename == "." || filename == ".." ||
      filename.find_first_of("/\\:") != std::string::npos ||
      filename.find('\0') != std::string::npos) {
    return common::Error{"Invalid file name: give a plain file name without folders"};
  }
  const fs::path target = dir / filename;
  if (auto written = write_no_follow(target, content, kUserFile); !written) {
    return common::caused_by("Failed to write file", written.error());
  }
  // Returns the written path as lossy UTF-8 text.
  return common::lossy_utf8(target.string());
}

std::string get_identity_export_default_dir() {
  const auto home = home_folder();
  std::error_code ec;
  auto downloads = downloads_dir();
  // Proposes downloads, then home/Documents, then home itself, taking the first that exists; an
  // error from exists counts as missing.
  if (fs::exists(downloads, ec)) return common::lossy_utf8(downloads.string());
  if (fs::exists(home / "Documents", ec)) return common::lossy_utf8((home / "Documents").string());
  return common::lossy_utf8(home.string());
}

common::Json get_supabase_config() {
  // Each key prefers its environment variable and otherwise uses the build-time define.
  return common::Json{{"anon_key", setting("QUENMARLE_CLOUD_ANON_KEY", QM_CLOUD_ANON_KEY)},
                      {"url", setting("QUENMARLE_CLOUD_URL", QM_CLOUD_URL)}};
}

}  // namespace commands::backup
