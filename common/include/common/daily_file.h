// The name a daily log file has on a given day, for whoever shows it to the user.
#pragma once

#include <ctime>
#include <filesystem>

namespace common {

// The file a daily log of `configured` ("app.log") writes on the local day of `now`
// ("app.log.2026-12-14").
std::filesystem::path daily_file_for(const std::filesystem::path& configured, std::time_t now);

}  // namespace common
