#include "webview/browser/download_staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/random.h"
#include "common/unique_fd.h"

namespace shell::browser {

namespace fs = std::filesystem;

DownloadStaging::DownloadStaging(fs::path root, std::size_t max_bytes)
    : root_(std::move(root)), max_bytes_(max_bytes) {
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
}

std::string download_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    out.push_back(ok ? c : '_');
  }
  if (out.empty() || out.find_first_not_of('.') == std::string::npos) out = "download";
  return out;
}

common::Result<fs::path> DownloadStaging::stage(std::string_view suggested) {
  if (root_.empty()) return common::Error{"saving is not available in this window"};
  std::error_code ec;
  fs::create_directories(root_, ec);
  if (ec) return common::Error{"cannot create " + root_.string(), ec.message()};
  fs::permissions(root_, fs::perms::owner_all, ec);
  auto folder = root_ / common::random_alnum(24);
  if (::mkdir(folder.c_str(), 0700) != 0) {
    return common::Error{"cannot create " + folder.string()};
  }
  std::lock_guard lock(mutex_);
  folders_.insert(folder);
  return folder / download_name(fs::path(std::string(suggested)).filename().string());
}

common::Result<StagedFile> DownloadStaging::take(std::string_view path) {
  const fs::path file = fs::path(std::string(path)).lexically_normal();
  const fs::path folder = file.parent_path();
  {
    std::lock_guard lock(mutex_);
    if (!folders_.erase(folder)) return common::Error{"not a file saved in this window"};
  }
  StagedFile out;
  out.name = download_name(file.filename().string());
  common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  common::Status read_ok;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    read_ok = common::Error{"the saved file is not there"};
  } else if (static_cast<std::size_t>(st.st_size) > max_bytes_) {
    read_ok = common::Error{"the saved file is too large to download"};
  } else {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.bytes.append(buf, static_cast<std::size_t>(n));
      if (out.bytes.size() > max_bytes_) {
        read_ok = common::Error{"the saved file is too large to download"};
        break;
      }
    }
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (!read_ok) return read_ok.error();
  return out;
}

}  // namespace shell::browser
