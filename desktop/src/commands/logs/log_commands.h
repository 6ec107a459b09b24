// Reading the tails of the application's log files and opening the logs folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace app {
class CommandTable;
}

namespace commands::logs {

inline constexpr std::size_t kLogTailLines = 200;

// The last `n` lines of `path`, each redacted; an error when the file cannot be read.
common::Result<std::vector<std::string>> log_tail(const std::filesystem::path& path,
                                                  std::size_t n = kLogTailLines);

// The application log to show: "app.log", or when it is missing the newest of the daily
// rolled "app.log.<date>" files in `dir`.
std::filesystem::path app_log_to_read(const std::filesystem::path& dir);

void register_log_commands(app::CommandTable& table);

}  // namespace commands::logs
