// The events the native side sends to the pages, as types: one name and one payload shape
// each, so the senders cannot drift apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace app {
class App;
}

namespace base {

// "velmoran-state": the supervision's state word, with what goes along with it.
inline constexpr std::string_view kVelmoranStateEvent = "velmoran-state";
struct VelmoranState {
  std::string state;
  common::Json details = common::Json::object();  // members beside "state"
};
common::Json to_json(const VelmoranState& event);
// Sends the event to every page; never waits for a page.
void emit(const app::App& app, const VelmoranState& event);

// "enforcement-status": whether enforcement is active, and why not.
inline constexpr std::string_view kEnforcementStatusEvent = "enforcement-status";
struct EnforcementStatus {
  bool active = false;
  std::optional<std::string> error;
};
common::Json to_json(const EnforcementStatus& status);
void emit(const app::App& app, const EnforcementStatus& event);

// Progress of installation work as the setup screen shows it: one "setup-log" event per log
// line and one "setup-step" per step change.
inline constexpr std::string_view kSetupLogEvent = "setup-log";
struct SetupLogEvent {
  std::string step;
  std::string level;  // "info", "warn" or "error"
  std::string message;
};
common::Json to_json(const SetupLogEvent& event);

inline constexpr std::string_view kSetupStepEvent = "setup-step";
struct SetupStepEvent {
  std::string step;
  std::string state;  // "checking", "running", "starting" or "done"
};
common::Json to_json(const SetupStepEvent& event);

// Writes "[setup:<step>] <message>" to the application log (at info level whatever `level`
// says), then sends "setup-log".
void emit_setup_log(const app::App& app, std::string_view step, std::string_view level,
                    std::string_view message);
void emit_setup_step(const app::App& app, std::string_view step, std::string_view state);

}  // namespace base
