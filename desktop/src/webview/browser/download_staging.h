// Saves in a browser tab: a save dialog's answer is a fresh private folder of ours, the page
// has the file written there, then fetches it as a download, which removes it. Only files in
// a folder handed out this run are ever served.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/result.h"

namespace shell::browser {

struct StagedFile {
  std::string name;  // for the download's file name
  std::string bytes;
};

class DownloadStaging {
 public:
  // Anything left under `root` by an earlier run is removed.
  explicit DownloadStaging(std::filesystem::path root, std::size_t max_bytes = 512u << 20);

  // A path in a new folder of its own, named after the suggested path's last part.
  common::Result<std::filesystem::path> stage(std::string_view suggested);

  // The file at `path`, when it lies directly in a folder handed out and is a regular file
  // within the size limit; its folder is removed either way.
  common::Result<StagedFile> take(std::string_view path);

 private:
  std::filesystem::path root_;
  std::size_t max_bytes_;
  std::mutex mutex_;
  std::set<std::filesystem::path> folders_;
};

// A file name safe in a Content-Disposition header: letters, digits, ".", "-" and "_".
std::string download_name(std::string_view name);

}  // namespace shell::browser
