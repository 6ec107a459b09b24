/*
 * Gives each save its own random folder under root_, records it in folders_, and later serves a
 * file only when its parent is exactly such a folder, deleting that folder. mutex_ guards only the
 * folder set; the filesystem work runs outside it.
 */
#include "webview/browser/download_staging.h"

#include <sys/stat.h>

#include "common/beneath.h"
#include "common/random.h"

namespace shell::browser {

namespace fs = std::filesystem;

DownloadStaging::DownloadStaging(fs::path root, std::size_t max_bytes)
    : root_(std::move(root)), max_bytes_(max_bytes) {
  std::error_code ec;
  // Errors are ignored here; an empty root removes nothing and makes stage refuse every save.
  if (!root_.empty()) fs::remove_all(root_, ec);
}

std::string download_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    // Each byte outside the set becomes "_", so "my report (1).txt" gives "my_report__1_.txt" and
    // a two-byte UTF-8 letter gives "__".
    out.push_back(ok ? c : '_');
  }
  // "" or ".." would name no usable file, so such results become "download".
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
  // Normalising first means "root/abc/../x" has parent root, which is never recorded, so only
  // files directly inside a handed-out folder pass.
  const fs::path file = fs::path(std::string(path)).lexically_normal();
  const fs::path folder = file.parent_path();
  {
    std::lock_guard lock(mutex_);
    // Erasing before reading makes each staged path fetchable once, even when the read then fails.
    if (!folders_.erase(folder)) return common::Error{"not a file saved in this window"};
  }
  StagedFile out;
  out.name = download_name(file.filename().string());
  common::FileFault fault = common::FileFault::None;
  auto bytes = common::read_regular_file(file, max_bytes_, &fault);
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (!bytes) {
    if (fault == common::FileFault::TooLarge) {
      return common::Error{"the saved file is too large to download"};
    }
    return common::Error{"the saved file is not there"};
  }
  out.bytes = std::move(*bytes);
  return out;
}

}  // namespace shell::browser
