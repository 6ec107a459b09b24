// Progress of installation work as the setup screen shows it: one event per log line and one
// per step change.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"

namespace app {
class App;
}

namespace commands::setup {

struct SetupLogEvent {
  std::string step;
  std::string level;  // "info", "warn" or "error"
  std::string message;
};
common::Json to_json(const SetupLogEvent& event);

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

}  // namespace commands::setup
