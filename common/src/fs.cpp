#include "common/fs.h"

#include "common/unique_fd.h"

#include "replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace common {

namespace {

Error errno_error(std::string_view what, const std::filesystem::path& path) {
  return Error{std::string(what) + " " + path.string() + ": " + std::strerror(errno)};
}

}  // namespace

bool write_all(int fd, std::string_view data) noexcept {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

bool within(std::string_view path, std::string_view folder) {
  if (folder.empty() || !path.starts_with(folder)) return false;
  std::string_view rest = path.substr(folder.size());
  if (!folder.ends_with('/')) {
    if (rest.empty()) return true;
    if (rest.front() != '/') return false;
  }
  while (!rest.empty()) {
    rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
    const std::string_view part = rest.substr(0, rest.find('/'));
    if (part == "..") return false;
    rest.remove_prefix(part.size());
  }
  return true;
}

void set_before_replace_hook(std::function<void(const std::filesystem::path& temp)> hook) {
  detail::before_replace_hook() = std::move(hook);
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view data,
                         std::optional<std::filesystem::perms> mode, std::string_view temp_suffix) {
  std::string temp = target.filename().string() + std::string(temp_suffix);
  // A temp name already ending in ".json.tmp" must not double the ".json".
  if (temp_suffix.starts_with(".json") && target.extension() == ".json") {
    temp = target.stem().string() + std::string(temp_suffix);
  }
  const std::filesystem::path temp_path = target.parent_path() / temp;
  auto failure = detail::replace_at_path(target, temp, data, mode);
  if (!failure) return {};
  static constexpr std::string_view kWhat[] = {"cannot create", "cannot write", "cannot read",
                                               "cannot flush", "cannot rename over"};
  const auto& where = failure->step == detail::ReplaceStep::Rename ? target : temp_path;
  Error e{std::string(kWhat[static_cast<int>(failure->step)]) + " " + where.string(),
          std::strerror(failure->error)};
  ::unlink(temp_path.c_str());
  return e;
}

Status append_to_file(const std::filesystem::path& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return errno_error("cannot open", path);
  if (!write_all(fd.get(), text)) return errno_error("cannot write", path);
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno_error("cannot open", path);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error("cannot read", path);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace common
