// The start-up version check: when a policy-service process of another release is running,
// replace it with the service program shipped beside the application.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/events.h"
#include "base/supervision/supervision_clock.h"
#include "common/json.h"
#include "common/result.h"

namespace app {
class App;
}

namespace commands::startup {

struct SelfHealRoutines {
  std::function<common::Json()> version_consistency_check;
  // The service program that a launch starts.
  std::function<std::filesystem::path()> service_program;
  std::function<void()> stop_service;
  // Frees the service's port of whatever still listens there (never our own process).
  std::function<void()> free_service_port;
  std::function<common::Result<bool>()> launch_service;
  std::function<common::Status()> verify_service_compatibility;
  std::function<void(const std::string&)> set_velmoran_mode;
  std::function<void()> sync_gateway_auth_token;
  std::function<void(base::Millis)> pause;
  base::EventSink emit;
};

enum class SelfHealOutcome { Replaced, Skipped };

common::Result<SelfHealOutcome> self_heal_service_version(const SelfHealRoutines& routines);

// Returns the first version report, whatever the self-heal did.
common::Json version_check_and_self_heal(const SelfHealRoutines& routines);

// Real routines; the version report's source is passed in (it belongs to setup).
SelfHealRoutines real_self_heal_routines(app::App& app,
                                         std::function<common::Json()> version_consistency_check);

// The port of the service's URL; the default 7523 when it has none that fits.
std::uint16_t service_port_of(const std::string& url);

}  // namespace commands::startup
