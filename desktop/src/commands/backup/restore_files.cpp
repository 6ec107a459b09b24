#include "commands/backup/restore_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include "common/fs.h"
#include "common/random.h"
#include "common/time.h"

namespace commands::backup {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

}  // namespace

bool is_safe_package_path(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  std::string unified(name);
  for (auto& c : unified) {
    if (c == '\\') c = '/';
  }
  std::size_t from = 0;
  while (from <= unified.size()) {
    auto slash = unified.find('/', from);
    auto piece = std::string_view(unified).substr(
        from, slash == std::string::npos ? std::string::npos : slash - from);
    if (piece == "..") return false;
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  return true;
}

std::optional<std::string> destination_problem(const fs::path& root, std::string_view name) {
  if (!is_safe_package_path(name)) return "unsafe path";
  fs::path current = root;
  std::vector<std::string> parts;
  std::string unified(name);
  for (auto& c : unified) {
    if (c == '\\') c = '/';
  }
  std::size_t from = 0;
  while (from <= unified.size()) {
    auto slash = unified.find('/', from);
    auto piece =
        unified.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    if (!piece.empty() && piece != ".") parts.push_back(piece);
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  if (parts.empty()) return "unsafe path";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    current /= parts[i];
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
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

common::Status write_no_follow(const fs::path& target, std::string_view bytes, fs::perms mode) {
  // A fresh temp name each time: the folder may be the agent's, which could have planted one.
  auto written =
      common::write_file_atomic(target, bytes, mode, "." + common::random_alnum(8) + ".part");
  if (!written) return common::Error{written.error().cause};
  return {};
}

void remove_store_companions(const fs::path& store) {
  std::error_code ec;
  fs::remove(fs::path(store.string() + "-wal"), ec);
  fs::remove(fs::path(store.string() + "-shm"), ec);
}

common::Result<fs::path> new_safety_folder(const fs::path& parent, std::string_view name) {
  auto secs = std::chrono::floor<std::chrono::seconds>(common::now_utc());
  std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const fs::path base = parent / std::string(name);
  std::error_code ec;
  fs::create_directories(base, ec);
  for (int n = 1; n < 1000; ++n) {
    fs::path candidate =
        base / (n == 1 ? std::string(stamp) : std::string(stamp) + "-" + std::to_string(n));
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) return common::Error{errno_text(errno)};
  }
  return common::Error{"no free safety-copy folder"};
}

}  // namespace commands::backup
