/*
 * Writes a whole file atomically: a temp file in a directory held by descriptor is filled, flushed
 * and renamed over the target, so readers see either the old file or the complete new one.
 * replace_at_path opens that directory by path and feeds fill_with's buffer writer through
 * replace_file.
 */
#include "replace_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/fs.h"
#include "common/unique_fd.h"

namespace common::detail {

std::function<void(const std::filesystem::path&)>& before_replace_hook() {
  static std::function<void(const std::filesystem::path&)> hook;
  return hook;
}

// Captures the view, not the bytes, so the data it refers to must stay alive until the returned
// Fill has run.
Fill fill_with(std::string_view data) {
  return [data](int fd) -> std::optional<ReplaceFailure> {
    if (!write_all(fd, data)) return ReplaceFailure{ReplaceStep::Write, errno};
    return std::nullopt;
  };
}

std::optional<ReplaceFailure> replace_file(const ReplaceJob& job, const Fill& fill) {
  // The default argument is evaluated at each call, so errno is read right after the call that
  // failed; the non-regular case passes EINVAL because fstat itself succeeded.
  auto fail = [](ReplaceStep step, int err = errno) { return ReplaceFailure{step, err}; };
  const std::string temp(job.temp);
  const std::string name(job.name);
  // O_NOFOLLOW: whoever can write the folder must not aim our bytes elsewhere with a link;
  // O_NONBLOCK: a pipe planted at a reused temp name must not hold us.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  flags |= job.fresh_temp ? O_EXCL : O_TRUNC;
  UniqueFd fd(::openat(job.dir_fd, temp.c_str(), flags, job.mode.value_or(0644)));
  if (!fd) return fail(ReplaceStep::Create);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(ReplaceStep::Create);
  // A FIFO or device at the temp name can still open here; anything but a regular file is refused
  // as a Create failure.
  if (!S_ISREG(st.st_mode)) return fail(ReplaceStep::Create, EINVAL);
  // An older temp file, or the umask, may have left wider bits than a secret's file may have.
  if (job.mode && ::fchmod(fd.get(), *job.mode) != 0) return fail(ReplaceStep::Create);
  if (auto failed = fill(fd.get())) return failed;
  if (::fsync(fd.get()) != 0) return fail(ReplaceStep::Flush);
  // Closes the temp file before the hook and the rename, so both see its final flushed content.
  fd.reset();
  if (const auto& hook = before_replace_hook()) hook(job.dir_shown / temp);
  const int renamed =
      job.keep_existing
          ? ::renameat2(job.dir_fd, temp.c_str(), job.dir_fd, name.c_str(), RENAME_NOREPLACE)
          : ::renameat(job.dir_fd, temp.c_str(), job.dir_fd, name.c_str());
  if (renamed != 0) return fail(ReplaceStep::Rename);
  (void)::fsync(job.dir_fd);
  return std::nullopt;
}

std::optional<ReplaceFailure> replace_at_path(const std::filesystem::path& target,
                                              std::string_view temp, std::string_view data,
                                              std::optional<std::filesystem::perms> mode) {
  std::filesystem::path dir = target.parent_path();
  // A bare name such as settings.json has an empty parent, so the current directory is opened, and
  // the hook receives just the temp name.
  if (dir.empty()) dir = ".";
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return ReplaceFailure{ReplaceStep::Create, errno};
  const std::filesystem::path shown = target.parent_path();
  const std::string name = target.filename().string();
  const ReplaceJob job{
      .dir_fd = dir_fd.get(),
      .dir_shown = shown,
      .name = name,
      .temp = temp,
      .fresh_temp = false,
      .mode = mode ? std::optional<mode_t>(static_cast<mode_t>(*mode)) : std::nullopt,
      .keep_existing = false};
  return replace_file(job, fill_with(data));
}

}  // namespace common::detail
