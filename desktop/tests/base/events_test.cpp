/*
 * Checks that each page event, passed through base::emit to an EventSink, reaches the sink under
 * the right event name and with the compact JSON payload the screens expect, and that emitting to
 * an empty sink is harmless. through_sink wires a lambda that writes into a local Sent, emits the
 * event, and returns what the lambda recorded. The expected strings list members sorted by name,
 * so a change in a member's name, its type or its presence shows as a string mismatch. The cases
 * also pin which unset values are dropped and which are sent as defaults or null.
 */
#include "base/events.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"

namespace {

using common::Json;

// One sink call as recorded. If the sink were never called, both members stay empty and every
// comparison fails.
struct Sent {
  std::string name;
  std::string payload;
};

// Works for any event type base::emit accepts. The sink captures `sent` by reference, which is
// sound only because the sink is a local that dies before `sent` is returned.
template <typename E>
Sent through_sink(const E& event) {
  Sent sent;
  base::EventSink sink = [&sent](std::string_view name, const Json& payload) {
    // Serialising to compact text lets a plain string comparison catch a number sent as text or an
    // extra member.
    sent = {std::string(name), common::to_compact(payload)};
  };
  base::emit(sink, event);
  return sent;
}

// The screens read these payloads member by member: a renamed member, a number sent as text or
// a member sent where the screen expects none breaks them silently.
TEST(PageEvents, NamesAndPayloadsAreWhatThePagesRead) {
  // Reused as BackendReady's version_check, VersionMismatch's details and the whole VersionHealed
  // payload, so the same object is checked both nested and at top level.
  const Json report{{"app_version", "1.2.0"}, {"stale", true}};
  // Each pair is what the sink received and what the page reads. Optional members left unset are
  // omitted: VelmoranState with nullptr, EnforcementStatus with nullopt, and SetupStepEvent with
  // an empty outcome. VersionMismatch still sends details as null. BackendReady with only
  // service_up set sends gateway_up and plugin_hook_ok as false and version_check as null. Events
  // with no members, such as SetupComplete, send true.
  const std::vector<std::pair<Sent, Sent>> cases = {
      {through_sink(base::VelmoranState{"version_mismatch", {{"issues", Json::array({"api"})}}}),
       {"velmoran-state", R"({"issues":["api"],"state":"version_mismatch"})"}},
      {through_sink(base::VelmoranState{"velmoran_pending", nullptr}),
       {"velmoran-state", R"({"state":"velmoran_pending"})"}},
      {through_sink(base::EnforcementStatus{false, "no heartbeat"}),
       {"enforcement-status", R"({"active":false,"error":"no heartbeat"})"}},
      {through_sink(base::EnforcementStatus{true, std::nullopt}),
       {"enforcement-status", R"({"active":true})"}},
      {through_sink(base::ServiceStatusChanged{true}), {"service-status-changed", "true"}},
      {through_sink(base::GatewayStatusChanged{false}), {"gateway-status-changed", "false"}},
      {through_sink(base::SetupComplete{}), {"setup-complete", "true"}},
      {through_sink(base::ShowBackgroundNotice{}), {"show-background-notice", "true"}},
      {through_sink(base::RestartFailed{"no path"}), {"restart-failed", R"({"error":"no path"})"}},
      {through_sink(base::SetupLogEvent{"node", "warn", "slow"}),
       {"setup-log", R"({"level":"warn","message":"slow","step":"node"})"}},
      {through_sink(base::SetupStepEvent{"node", "done", ""}),
       {"setup-step", R"({"state":"done","step":"node"})"}},
      {through_sink(base::SetupStepEvent{"plugin", "done", "registered"}),
       {"setup-step", R"({"outcome":"registered","state":"done","step":"plugin"})"}},
      {through_sink(base::UpdateLog{{"update", "info", "scheduled"}}),
       {"update-log", R"({"level":"info","message":"scheduled","step":"update"})"}},
      {through_sink(base::BackendReady{.service_up = false, .update_failed = true}),
       {"backend-ready", R"({"service_up":false,"update_failed":true})"}},
      {through_sink(base::BackendReady{.service_up = true,
                                       .gateway_up = true,
                                       .version_check = report,
                                       .plugin_hook_ok = false}),
       {"backend-ready", R"({"gateway_up":true,"plugin_hook_ok":false,"service_up":true,)"
                         R"("version_check":{"app_version":"1.2.0","stale":true}})"}},
      {through_sink(base::BackendReady{.service_up = false}),
       {"backend-ready",
        R"({"gateway_up":false,"plugin_hook_ok":false,"service_up":false,"version_check":null})"}},
      {through_sink(base::PostUpgradeRepairNeeded{true, false, true, false}),
       {"post-upgrade-repair-needed",
        R"({"dravimor":false,"node":true,"plugin":true,"update_related":false})"}},
      {through_sink(base::StartupRepairs{{"plugin re-enabled"}, "2026-01-02T03:04:05+00:00"}),
       {"startup-repairs",
        R"({"repairs":["plugin re-enabled"],"timestamp":"2026-01-02T03:04:05+00:00"})"}},
      {through_sink(base::StaleRulesAutoFixed{2, 0, 1, Json::array({{{"id", 7}}})}),
       {"stale-rules-auto-fixed",
        R"({"deleted":0,"disabled":1,"disabled_rules":[{"id":7}],"remapped":2})"}},
      {through_sink(base::PluginHookFailed{"plugin_files_missing", "/x/plugin"}),
       {"plugin-hook-failed", R"({"plugin_dir":"/x/plugin","reason":"plugin_files_missing"})"}},
      {through_sink(base::VersionMismatch{"self_heal_error", "spawn failed", report}),
       {"version-mismatch",
        R"({"details":{"app_version":"1.2.0","stale":true},"error":"spawn failed",)"
        R"("healed":false,"reason":"self_heal_error"})"}},
      {through_sink(base::VersionMismatch{"sidecar_not_found", std::nullopt, nullptr}),
       {"version-mismatch", R"({"details":null,"healed":false,"reason":"sidecar_not_found"})"}},
      {through_sink(base::VersionHealed{report}),
       {"version-healed", R"({"app_version":"1.2.0","stale":true})"}},
      {through_sink(base::OAuthStatus{"Running"}), {"oauth-status", R"({"status":"Running"})"}},
      {through_sink(base::OAuthComplete{"openai", true}),
       {"oauth-complete", R"({"provider":"openai","success":true})"}},
      {through_sink(base::BrowserSetupStatus{"installed", "ready"}),
       {"browser-setup-status", R"({"message":"ready","status":"installed"})"}},
      {through_sink(base::UpdateInstalling{"2.0.1"}),
       {"dravimor-update-installing", R"({"target_version":"2.0.1"})"}},
      {through_sink(base::UpdateComplete{false}),
       {"dravimor-update-complete", R"({"success":false})"}},
  };
  for (const auto& [sent, expected] : cases) {
    EXPECT_EQ(sent.name, expected.name);
    // Streaming the expected name identifies which event's payload differed.
    EXPECT_EQ(sent.payload, expected.payload) << expected.name;
  }
}

TEST(PageEvents, AnUnsetPortSendsNothing) {
  // A default-constructed sink holds no target. The test passes only if emit returns without
  // throwing; SUCCEED just records that it got there.
  base::EventSink unset;
  base::emit(unset, base::GatewayStatusChanged{true});  // must not throw bad_function_call
  SUCCEED();
}

}  // namespace
