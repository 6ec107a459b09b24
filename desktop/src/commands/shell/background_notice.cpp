/*
 * Records, with a marker file in the app data folder, that the background notice was shown, and
 * tells whether that marker exists.
 */
#include "commands/shell/background_notice.h"

#include <filesystem>
#include <fstream>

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
  std::ofstream out(platform::app_data_dir() / kMarker, std::ios::binary | std::ios::trunc);
  // The content is never read; only existence counts. A failed create or write leaves the notice
  // to be shown again.
  if (out) out << "shown";
}

}  // namespace commands
