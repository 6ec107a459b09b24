/*
 * Turns setup progress into JSON events for the setup screen: each struct maps onto an object with
 * the same field names, and the emit helpers build those structs from string views.
 */
#include "commands/setup/setup_events.h"

#include "app/app_handle.h"
#include "commands/setup/logging.h"

namespace commands::setup {

common::Json to_json(const SetupLogEvent& event) {
  return common::Json{{"step", event.step}, {"level", event.level}, {"message", event.message}};
}

common::Json to_json(const SetupStepEvent& event) {
  return common::Json{{"step", event.step}, {"state", event.state}};
}

void emit_setup_log(const app::App& app, std::string_view step, std::string_view level,
                    std::string_view message) {
  // The log line comes first, so it is written even if the event cannot be sent.
  log()->info("[setup:{}] {}", step, message);
  (void)app.emit("setup-log", to_json(SetupLogEvent{std::string(step), std::string(level),
                                                    std::string(message)}));
}

void emit_setup_step(const app::App& app, std::string_view step, std::string_view state) {
  (void)app.emit("setup-step", to_json(SetupStepEvent{std::string(step), std::string(state)}));
}

}  // namespace commands::setup
