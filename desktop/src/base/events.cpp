#include "base/events.h"

#include "app/app_handle.h"
#include "base/logging.h"

namespace base {

common::Json to_json(const VelmoranState& event) {
  common::Json payload = event.details.is_object() ? event.details : common::Json::object();
  payload["state"] = event.state;
  return payload;
}

void emit(const app::App& app, const VelmoranState& event) {
  (void)app.emit(kVelmoranStateEvent, to_json(event));
}

common::Json to_json(const EnforcementStatus& status) {
  common::Json out{{"active", status.active}};
  if (status.error) out["error"] = *status.error;
  return out;
}

void emit(const app::App& app, const EnforcementStatus& event) {
  (void)app.emit(kEnforcementStatusEvent, to_json(event));
}

common::Json to_json(const SetupLogEvent& event) {
  return common::Json{{"step", event.step}, {"level", event.level}, {"message", event.message}};
}

common::Json to_json(const SetupStepEvent& event) {
  return common::Json{{"step", event.step}, {"state", event.state}};
}

void emit_setup_log(const app::App& app, std::string_view step, std::string_view level,
                    std::string_view message) {
  log()->info("[setup:{}] {}", step, message);
  (void)app.emit(kSetupLogEvent, to_json(SetupLogEvent{std::string(step), std::string(level),
                                                       std::string(message)}));
}

void emit_setup_step(const app::App& app, std::string_view step, std::string_view state) {
  (void)app.emit(kSetupStepEvent, to_json(SetupStepEvent{std::string(step), std::string(state)}));
}

}  // namespace base
