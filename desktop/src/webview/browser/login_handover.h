// The next run's one-time sign-in secret, handed from an instance that restarts itself to the
// new one through a file in the app's own data folder (never the agent's), so that the tab
// that asked for the restart can sign in again. The file is read once and removed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace shell::browser {

common::Status write_login_handover(const std::filesystem::path& data_dir, std::string_view secret);

// The secret, when the file is a regular file (not a link) of the expected form; the file is
// removed whatever it held.
std::optional<std::string> take_login_handover(const std::filesystem::path& data_dir);

}  // namespace shell::browser
