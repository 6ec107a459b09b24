// Where the managed browser engine lives: the app installs it there and the gateway is told.
#pragma once

#include <filesystem>

#include "platform/known_folders.h"

namespace base {

// "ms-playwright" in the local application-data folder.
inline std::filesystem::path browser_engine_dir() {
  auto folders = platform::known_folders();
  return (folders ? folders->local_app_data : platform::fallback_root()) / "ms-playwright";
}

}  // namespace base
