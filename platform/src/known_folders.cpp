/*
 * Resolves the user's home, data and config folders the XDG way, accepting only absolute
 * environment values and falling back to the passwd entry. When no home is known at all,
 * resolve_fallback_root creates a per-uid folder under the temp directory and uses it only if it
 * proves to be a private folder of this user.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {

namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  // Unset, empty or relative values count as absent, e.g. XDG_DATA_HOME=data is ignored.
  if (!v || !*v || v[0] != '/') return std::nullopt;
  return std::filesystem::path(v);
}

std::optional<std::filesystem::path> passwd_home() {
  struct passwd pw {};
  struct passwd* result = nullptr;
  // An entry too large for this buffer makes getpwuid_r fail, giving nullopt.
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &result) != 0 || !result || !pw.pw_dir ||
      pw.pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(pw.pw_dir);
}

}  // namespace

std::optional<KnownFolders> known_folders() {
  auto home = env_path("HOME");
  if (!home) home = passwd_home();
  if (!home) return std::nullopt;
  KnownFolders f;
  f.profile = *home;
  auto data = env_path("XDG_DATA_HOME");
  f.local_app_data = data ? *data : *home / ".local" / "share";
  // Roaming and local data share one folder here.
  f.roaming_app_data = f.local_app_data;
  return f;
}

std::optional<std::filesystem::path> config_home() {
  if (auto config = env_path("XDG_CONFIG_HOME")) return config;
  if (auto folders = known_folders()) return folders->profile / ".config";
  return std::nullopt;
}

common::Result<std::filesystem::path> resolve_fallback_root() {
  // Consults passwd only, not HOME; without it, uid 1000 gets a folder ending in "-1000" under the
  // temp directory.
  if (auto home = passwd_home()) return *home;
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  dir /= "quenmarle-" + std::to_string(::getuid());
  auto refused = [&dir](const std::string& why) {
    return common::Error{"no home folder is known for user " + std::to_string(::getuid()) +
                         " and " + dir.string() + " " + why};
  };
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return refused("cannot be created: " + std::string(std::strerror(errno)));
  }
  struct stat st {};
  // Someone else's folder (or a link planted there) would let them read our tokens.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 0077) != 0) {
    return refused("is not a private folder of this user");
  }
  return dir;
}

std::filesystem::path fallback_root() {
  auto root = resolve_fallback_root();
  return root ? *root : std::filesystem::path{};
}

}  // namespace platform
