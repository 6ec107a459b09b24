#include "commands/desktop_integration/background_notice.h"

#include <filesystem>

#include "common/fs.h"
#include "platform/app_folders.h"

namespace commands {

namespace {
constexpr const char* kMarker = "background_notice_shown";
}

bool is_background_notice_shown() {
  std::error_code ec;
  // Any entry of that name counts, even a folder.
  return std::filesystem::exists(
      std::filesystem::symlink_status(platform::app_data_dir() / kMarker, ec));
}

void dismiss_background_notice() {
  std::error_code ec;
  std::filesystem::create_directories(platform::app_data_dir(), ec);
  // Best effort: when the marker cannot be written the notice shows again next time.
  (void)common::write_file_atomic(platform::app_data_dir() / kMarker, "shown");
}

}  // namespace commands
