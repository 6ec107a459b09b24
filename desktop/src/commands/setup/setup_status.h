// What of the installation is present and running, and the licence-agreement acceptance.
#pragma once

#include <filesystem>

#include "common/json.h"

namespace commands::setup {

inline constexpr const char* kEulaVersion = "1.0";

std::filesystem::path setup_complete_path();
std::filesystem::path eula_accepted_path();

bool eula_accepted();
common::Json get_setup_status();
bool accept_eula();
common::Json get_eula_status();
common::Json managed_install_health();

}  // namespace commands::setup
