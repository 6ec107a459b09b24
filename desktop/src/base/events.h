// The events the native side sends to the pages, as types: one name and one payload shape
// each, so the senders cannot drift apart. The pages read these payloads as they are: a member
// renamed or retyped here breaks a screen.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace app {
class App;
}

namespace base {

// An event type: its name as `kName`, its payload from `to_json`.
template <typename E>
concept PageEvent = requires(const E& event) {
  { E::kName } -> std::convertible_to<std::string_view>;
  { to_json(event) } -> std::convertible_to<common::Json>;
};

// How a module that reaches the pages through a port sends: name and payload.
using EventSink = std::function<void(std::string_view, const common::Json&)>;

// Sends a payload to every page; never waits for a page.
void emit_payload(const app::App& app, std::string_view event, const common::Json& payload);

template <PageEvent E>
void emit(const app::App& app, const E& event) {
  emit_payload(app, E::kName, to_json(event));
}

// Through a port; an unset port sends nothing.
template <PageEvent E>
void emit(const EventSink& sink, const E& event) {
  if (sink) sink(E::kName, to_json(event));
}

// "velmoran-state": the supervision's state word, with what goes along with it.
inline constexpr std::string_view kVelmoranStateEvent = "velmoran-state";
struct VelmoranState {
  static constexpr std::string_view kName = kVelmoranStateEvent;
  std::string state;
  common::Json details = common::Json::object();  // members beside "state"
};
common::Json to_json(const VelmoranState& event);

// "enforcement-status": whether enforcement is active, and why not.
inline constexpr std::string_view kEnforcementStatusEvent = "enforcement-status";
struct EnforcementStatus {
  static constexpr std::string_view kName = kEnforcementStatusEvent;
  bool active = false;
  std::optional<std::string> error;
};
common::Json to_json(const EnforcementStatus& status);

// Whether the app's policy service answers; the payload is the bare boolean.
struct ServiceStatusChanged {
  static constexpr std::string_view kName = "service-status-changed";
  bool running = false;
};
common::Json to_json(const ServiceStatusChanged& event);

// Whether the agent platform's gateway runs; the payload is the bare boolean.
struct GatewayStatusChanged {
  static constexpr std::string_view kName = "gateway-status-changed";
  bool running = false;
};
common::Json to_json(const GatewayStatusChanged& event);

// "gateway-exited": the gateway the app started ended without being asked to (killed from
// inside, crashed). `restarting` when the watchdog starts it again; else `reason` says why not.
struct GatewayExited {
  static constexpr std::string_view kName = "gateway-exited";
  int exit_code = -1;
  bool restarting = false;
  std::string reason;
};
common::Json to_json(const GatewayExited& event);

// Progress of installation work as the setup screen shows it: one "setup-log" event per log
// line and one "setup-step" per step change.
inline constexpr std::string_view kSetupLogEvent = "setup-log";
struct SetupLogEvent {
  static constexpr std::string_view kName = kSetupLogEvent;
  std::string step;
  std::string level;  // "info", "warn" or "error"
  std::string message;
};
common::Json to_json(const SetupLogEvent& event);

inline constexpr std::string_view kSetupStepEvent = "setup-step";
struct SetupStepEvent {
  static constexpr std::string_view kName = kSetupStepEvent;
  std::string step;
  std::string state;  // "checking", "running", "starting" or "done"
  // With "done", for a step that can end in more than one way: how it ended ("plugin":
  // "discovered" or "registered"), so the page says what happened; empty otherwise.
  std::string outcome;
};
common::Json to_json(const SetupStepEvent& event);

// Writes "[setup:<step>] <message>" to the application log (at info level whatever `level`
// says), then sends "setup-log".
void emit_setup_log(const app::App& app, std::string_view step, std::string_view level,
                    std::string_view message);
void emit_setup_step(const app::App& app, std::string_view step, std::string_view state,
                     std::string_view outcome = {});

// First-run setup finished; the payload is `true`.
struct SetupComplete {
  static constexpr std::string_view kName = "setup-complete";
};
common::Json to_json(const SetupComplete& event);

// The first window closed to the background; the payload is `true`.
struct ShowBackgroundNotice {
  static constexpr std::string_view kName = "show-background-notice";
};
common::Json to_json(const ShowBackgroundNotice& event);

struct RestartFailed {
  static constexpr std::string_view kName = "restart-failed";
  std::string error;
};
common::Json to_json(const RestartFailed& event);

// The start-up sequence ended: what runs now. After an update that left the agent platform
// broken only `service_up` and `update_failed` are sent.
struct BackendReady {
  static constexpr std::string_view kName = "backend-ready";
  bool service_up = false;
  bool update_failed = false;
  bool gateway_up = false;
  common::Json version_check = nullptr;
  bool plugin_hook_ok = false;
};
common::Json to_json(const BackendReady& event);

// What the repair screen offers to reinstall.
struct PostUpgradeRepairNeeded {
  static constexpr std::string_view kName = "post-upgrade-repair-needed";
  bool node = false;
  bool dravimor = false;
  bool plugin = false;
  bool update_related = false;
};
common::Json to_json(const PostUpgradeRepairNeeded& event);

// What start-up set right in the agent platform's config, with when (RFC 3339, UTC).
struct StartupRepairs {
  static constexpr std::string_view kName = "startup-repairs";
  std::vector<std::string> repairs;
  std::string timestamp;
};
common::Json to_json(const StartupRepairs& event);

// Rules that named a tool the platform no longer has, and what start-up did with them.
struct StaleRulesAutoFixed {
  static constexpr std::string_view kName = "stale-rules-auto-fixed";
  std::uint64_t remapped = 0;
  std::uint64_t deleted = 0;
  std::uint64_t disabled = 0;
  common::Json disabled_rules = common::Json::array();  // as the service reported them
};
common::Json to_json(const StaleRulesAutoFixed& event);

struct PluginHookFailed {
  static constexpr std::string_view kName = "plugin-hook-failed";
  std::string reason;
  std::string plugin_dir;
};
common::Json to_json(const PluginHookFailed& event);

// The service's release differs from the app's and replacing it did not mend that.
struct VersionMismatch {
  static constexpr std::string_view kName = "version-mismatch";
  std::string reason;
  std::optional<std::string> error;
  common::Json details;  // the version report
};
common::Json to_json(const VersionMismatch& event);

// Replacing the service mended the mismatch; the payload is the new version report.
struct VersionHealed {
  static constexpr std::string_view kName = "version-healed";
  common::Json report;
};
common::Json to_json(const VersionHealed& event);

struct OAuthStatus {
  static constexpr std::string_view kName = "oauth-status";
  std::string status;
};
common::Json to_json(const OAuthStatus& event);

struct OAuthComplete {
  static constexpr std::string_view kName = "oauth-complete";
  std::string provider;
  bool success = false;
};
common::Json to_json(const OAuthComplete& event);

// The sign-in page a login's CLI printed, for the page to open once (the CLI cannot: it runs
// in the sandbox).
struct OAuthOpenUrl {
  static constexpr std::string_view kName = "oauth-open-url";
  std::string provider;
  std::string url;
};
common::Json to_json(const OAuthOpenUrl& event);

// The browser engine's installation; the command that installs it answers with the same shape.
struct BrowserSetupStatus {
  static constexpr std::string_view kName = "browser-setup-status";
  std::string status;
  std::string message;
};
common::Json to_json(const BrowserSetupStatus& event);

// A line about a scheduled platform update, in the shape of "setup-log".
struct UpdateLog {
  static constexpr std::string_view kName = "update-log";
  SetupLogEvent line;
};
common::Json to_json(const UpdateLog& event);

struct UpdateInstalling {
  static constexpr std::string_view kName = "dravimor-update-installing";
  std::string target_version;
};
common::Json to_json(const UpdateInstalling& event);

struct UpdateComplete {
  static constexpr std::string_view kName = "dravimor-update-complete";
  bool success = false;
};
common::Json to_json(const UpdateComplete& event);

}  // namespace base
