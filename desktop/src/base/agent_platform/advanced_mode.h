// Advanced mode: the user's explicit choice to run the agent platform without enforcement.
// It is on exactly while the marker file "advanced_mode" exists in the data folder.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace base {

std::filesystem::path advanced_mode_marker();
bool advanced_mode_enabled();

// What switching needs of the supervision and security subsystems.
struct AdvancedModeHooks {
  std::function<void(const std::string& mode)> set_service_mode;  // "full_dravimor" / "velmoran"
  std::function<common::Status()> restart_gateway;
  std::function<common::Json()> verify_enforcement;  // {"active": bool, "error": text}
  std::function<void()> settle;                      // the pause before the check
};

// Writes or removes the marker, switches the enforcement plugin's entry, tells the service,
// restarts the gateway and, on the way back, checks that enforcement is active again.
common::Status set_advanced_mode(bool enabled, const AdvancedModeHooks& hooks);

}  // namespace base
