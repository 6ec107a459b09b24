#pragma once

#include <filesystem>

namespace platform {

// The desktop application's data folder ("dravimor-velmoran" under the local application-data
// folder). Only computed, never created. The policy service keeps its files here too.
std::filesystem::path app_data_dir();

// The desktop application's logs folder ("DravimorVelmoran/logs" under the same base).
std::filesystem::path logs_dir();

}  // namespace platform
