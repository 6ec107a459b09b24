#pragma once

#include <filesystem>

#include "common/result.h"

namespace platform {

// The folder both product folders below are made in; an error saying why when no per-user
// folder can be found. Until this succeeds the two paths below are meaningless (relative), so a
// program checks it before using them.
common::Result<std::filesystem::path> app_folders_base();

// The desktop application's data folder ("dravimor-velmoran" under the local application-data
// folder), or why no base folder can be found. Only computed, never created. The policy
// service keeps its files here too.
common::Result<std::filesystem::path> app_data_folder();
// The same once app_folders_base() is known to succeed.
std::filesystem::path app_data_dir();

// The desktop application's logs folder ("DravimorVelmoran/logs" under the same base).
std::filesystem::path logs_dir();

}  // namespace platform
