#include "common/fs.h"

#include "common/unique_fd.h"

#include "fs_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace common {

namespace {

Error errno_error(std::string_view what, const std::filesystem::path& path) {
  return Error{std::string(what) + " " + path.string() + ": " + std::strerror(errno)};
}

std::function<void(const std::filesystem::path&)>& before_replace_hook() {
  static std::function<void(const std::filesystem::path&)> hook;
  return hook;
}

bool write_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

namespace detail {

std::optional<ReplaceFailure> replace_via_temp(const std::filesystem::path& target,
                                               const std::filesystem::path& temp,
                                               std::string_view data,
                                               std::optional<std::filesystem::perms> mode) {
  auto fail = [](ReplaceStep step) { return ReplaceFailure{step, errno}; };
  mode_t bits = mode ? static_cast<mode_t>(*mode) : 0644;
  // O_NOFOLLOW: whoever can write the folder must not aim our bytes elsewhere with a link.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, bits));
  if (fd.get() < 0) return fail(ReplaceStep::Create);
  // An older temp file may carry wider bits than a secret's file should have.
  if (mode && ::fchmod(fd.get(), bits) != 0) return fail(ReplaceStep::Create);
  if (!write_all(fd.get(), data)) return fail(ReplaceStep::Write);
  if (::fsync(fd.get()) != 0) return fail(ReplaceStep::Flush);
  ::close(fd.release());
  if (const auto& hook = before_replace_hook()) hook(temp);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(ReplaceStep::Rename);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return std::nullopt;
}

}  // namespace detail

void set_before_replace_hook(std::function<void(const std::filesystem::path& temp)> hook) {
  before_replace_hook() = std::move(hook);
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view data,
                         std::optional<std::filesystem::perms> mode, std::string_view temp_suffix) {
  std::filesystem::path temp = target;
  temp.replace_filename(target.filename().string() + std::string(temp_suffix));
  // A temp name already ending in ".json.tmp" must not double the ".json".
  if (temp_suffix.starts_with(".json") && target.extension() == ".json") {
    temp.replace_filename(target.stem().string() + std::string(temp_suffix));
  }
  auto failure = detail::replace_via_temp(target, temp, data, mode);
  if (!failure) return {};
  static constexpr std::string_view kWhat[] = {"cannot create", "cannot write", "cannot flush",
                                               "cannot rename over"};
  const auto& where = failure->step == detail::ReplaceStep::Rename ? target : temp;
  Error e{std::string(kWhat[static_cast<int>(failure->step)]) + " " + where.string(),
          std::strerror(failure->error)};
  ::unlink(temp.c_str());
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
