/*
 * Builds the JSON payload for each page event and hands it to the app for sending, while the
 * header's templates pair each payload with its event name. Most payloads are flat objects of the
 * event's members. A few are a bare boolean or a report passed through unchanged. Optional or
 * empty members are left out rather than sent as null.
 */
#include "base/events.h"

#include "app/app_handle.h"
#include "base/logging.h"

namespace base {

using common::Json;

// The result of the app's emit is discarded, so a send that fails is not reported to the caller.
void emit_payload(const app::App& app, std::string_view event, const Json& payload) {
  (void)app.emit(event, payload);
}

Json to_json(const VelmoranState& event) {
  // Details that are not an object are dropped. "state" is written last, so it overrides any
  // "state" inside the details: details {"state":"x","pid":3} with state "running" give
  // {"state":"running","pid":3}.
  Json payload = event.details.is_object() ? event.details : Json::object();
  payload["state"] = event.state;
  return payload;
}

Json to_json(const EnforcementStatus& status) {
  Json out{{"active", status.active}};
  // The "error" member appears only when an error is set.
  if (status.error) out["error"] = *status.error;
  return out;
}

Json to_json(const ServiceStatusChanged& event) {
  return Json(event.running);
}

Json to_json(const GatewayStatusChanged& event) {
  return Json(event.running);
}

Json to_json(const GatewayExited& event) {
  return Json{
      {"exit_code", event.exit_code}, {"restarting", event.restarting}, {"reason", event.reason}};
}

Json to_json(const SetupLogEvent& event) {
  return Json{{"step", event.step}, {"level", event.level}, {"message", event.message}};
}

Json to_json(const SetupStepEvent& event) {
  Json out{{"step", event.step}, {"state", event.state}};
  // The outcome is sent only when it is non-empty, which in practice means with "done".
  if (!event.outcome.empty()) out["outcome"] = event.outcome;
  return out;
}

void emit_setup_log(const app::App& app, std::string_view step, std::string_view level,
                    std::string_view message) {
  log()->info("[setup:{}] {}", step, message);
  emit(app, SetupLogEvent{std::string(step), std::string(level), std::string(message)});
}

void emit_setup_step(const app::App& app, std::string_view step, std::string_view state,
                     std::string_view outcome) {
  emit(app, SetupStepEvent{std::string(step), std::string(state), std::string(outcome)});
}

Json to_json(const SetupComplete&) {
  return Json(true);
}

Json to_json(const ShowBackgroundNotice&) {
  return Json(true);
}

Json to_json(const RestartFailed& event) {
  return Json{{"error", event.error}};
}

Json to_json(const BackendReady& event) {
  // After a failed update only these two members go out: gateway_up, version_check and
  // plugin_hook_ok are not sent at all, not even as false.
  if (event.update_failed) return Json{{"service_up", event.service_up}, {"update_failed", true}};
  return Json{{"service_up", event.service_up},
              {"gateway_up", event.gateway_up},
              {"version_check", event.version_check},
              {"plugin_hook_ok", event.plugin_hook_ok}};
}

Json to_json(const PostUpgradeRepairNeeded& event) {
  return Json{{"node", event.node},
              {"dravimor", event.dravimor},
              {"plugin", event.plugin},
              {"update_related", event.update_related}};
}

Json to_json(const StartupRepairs& event) {
  return Json{{"repairs", event.repairs}, {"timestamp", event.timestamp}};
}

Json to_json(const StaleRulesAutoFixed& event) {
  return Json{{"remapped", event.remapped},
              {"deleted", event.deleted},
              {"disabled", event.disabled},
              {"disabled_rules", event.disabled_rules}};
}

Json to_json(const PluginHookFailed& event) {
  return Json{{"reason", event.reason}, {"plugin_dir", event.plugin_dir}};
}

Json to_json(const VersionMismatch& event) {
  // "healed" is always false here. A successful heal is sent as "version-healed" with the bare
  // report instead.
  Json out{{"healed", false}, {"reason", event.reason}, {"details", event.details}};
  if (event.error) out["error"] = *event.error;
  return out;
}

Json to_json(const VersionHealed& event) {
  // The report is sent as it is, with no members added.
  return event.report;
}

Json to_json(const OAuthStatus& event) {
  return Json{{"status", event.status}};
}

Json to_json(const OAuthComplete& event) {
  return Json{{"provider", event.provider}, {"success", event.success}};
}

Json to_json(const OAuthOpenUrl& event) {
  return Json{{"provider", event.provider}, {"url", event.url}};
}

Json to_json(const BrowserSetupStatus& event) {
  return Json{{"status", event.status}, {"message", event.message}};
}

Json to_json(const UpdateLog& event) {
  // Reuses the "setup-log" serializer, so both events have the same step, level and message
  // members.
  return to_json(event.line);
}

Json to_json(const UpdateInstalling& event) {
  return Json{{"target_version", event.target_version}};
}

Json to_json(const UpdateComplete& event) {
  return Json{{"success", event.success}};
}

}  // namespace base
