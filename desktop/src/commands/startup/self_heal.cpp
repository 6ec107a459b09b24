/*
 * Replaces a running service whose version differs from the app's with the service program shipped
 * beside the app, and reports the outcome as page events. Every side effect goes through a
 * SelfHealRoutines bundle of callables, so the flow can run against real routines or substitutes.
 * version_check_and_self_heal reads a version report and acts only when its stale_process flag is
 * true. It then runs self_heal_service_version, checks again after a successful replacement, and
 * emits one event for each outcome. real_self_heal_routines binds the callables to an app they
 * capture by reference, so the app must outlive the bundle.
 */
#include "commands/startup/self_heal.h"

#include "app/app_handle.h"
#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/normalize.h"
#include "base/events.h"
#include "base/ports/port_numbers.h"
#include "base/ports/port_tools.h"
#include "base/service/service_connection.h"
#include "base/service/service_supervisor.h"
#include "commands/gateway/watchdog.h"
#include "commands/startup/logging.h"
#include "common/log.h"
#include "platform/process.h"

namespace commands::startup {

namespace {

using common::Json;

// Returns the fallback when the report is not an object, lacks the key, or holds a non-string
// there; a null service version therefore logs as "?".
std::string text_or(const Json& report, const char* key, const char* fallback) {
  if (!report.is_object()) return fallback;
  auto it = report.find(key);
  return it != report.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Only a literal boolean true counts: a missing key, a null or the string "true" all read as not
// stale, so a malformed report never triggers a restart.
bool stale(const Json& report) {
  if (!report.is_object()) return false;
  auto it = report.find("stale_process");
  return it != report.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::uint16_t service_port_of(const std::string& url) {
  auto colon = url.rfind(':');
  if (colon == std::string::npos) return base::kServicePort;
  try {
    auto port = std::stoul(url.substr(colon + 1));
    return port > 0 && port < 65536 ? static_cast<std::uint16_t>(port) : base::kServicePort;
  } catch (...) {
    return base::kServicePort;
  }
}

// A missing program gives Skipped before anything is stopped. After the stop, each failure returns
// an error with the old service already stopped and its port freed.
common::Result<SelfHealOutcome> self_heal_service_version(const SelfHealRoutines& r) {
  log()->info("self_heal_service_version: starting (app={})", base::kAppVersion);
  const auto program = r.service_program();
  std::error_code ec;
  auto status = std::filesystem::status(program, ec);
  if (ec || !std::filesystem::exists(status)) {
    log()->info("self_heal_service_version: bundled sidecar not found at {} \u2014 skipping",
                base::path_text(program));
    return SelfHealOutcome::Skipped;
  }
  // From the stop until the new service is confirmed, an unanswered probe is ours to expect.
  gateway::WatchdogHold hold;
  log()->info("self_heal_service_version: stopping stale service");
  r.stop_service();
  r.free_service_port();
  r.pause(base::Millis(500));
  log()->info("self_heal_service_version: sidecar binary at {} \u2014 restarting service",
              base::path_text(program));
  auto launched = r.launch_service();
  if (!launched) return common::caused_by("Failed to restart service", launched.error());
  // launch_service separates a launch error from a process that started but did not turn healthy
  // (false); the 20s in the message is not timed here.
  if (!*launched) return common::Error{"Service restarted but not healthy after 20s"};
  log()->info("self_heal_service_version: service restarted successfully");
  if (auto compatible = r.verify_service_compatibility(); !compatible) {
    log()->warn("self_heal_service_version: restarted but compatibility check failed: {}",
                common::chained_text(compatible.error()));
    return common::caused_by("Service restarted but still incompatible", compatible.error());
  }
  // The mode is set only after compatibility is confirmed, so it goes to the replacement service;
  // an empty routine is logged and skipped.
  if (r.set_velmoran_mode) {
    r.set_velmoran_mode("velmoran");
  } else {
    log()->warn("Startup: set_velmoran_mode is not available in this build \u2014 step skipped");
  }
  // The token sync runs last, once the new service is up and its mode set.
  r.sync_gateway_auth_token();
  return SelfHealOutcome::Replaced;
}

Json version_check_and_self_heal(const SelfHealRoutines& r) {
  // The first report is what the caller gets even after a successful heal; the follow-up report
  // travels only in the emitted event.
  Json first = r.version_consistency_check();
  const auto app_version = text_or(first, "velmoran_app_version", "?");
  const auto service_version = text_or(first, "velmoran_service_version", "?");
  if (!stale(first)) {
    log()->info("Startup version check: {} (app={}, service={})",
                text_or(first, "status", "unknown"), app_version, service_version);
    return first;
  }
  log()->warn("VERSION MISMATCH: app={} service={} \u2014 attempting self-heal", app_version,
              service_version);
  auto outcome = self_heal_service_version(r);
  if (!outcome) {
    const std::string why = common::chained_text(outcome.error());
    log()->error("Self-heal failed: {}", why);
    // Each outcome emits one event. Failure and skip carry the first report, and failure also
    // carries the chained cause. After a replacement, the event carries the second report.
    base::emit(r.emit, base::VersionMismatch{"self_heal_error", why, first});
  } else if (*outcome == SelfHealOutcome::Skipped) {
    log()->warn("Self-heal skipped (sidecar binary not found for replacement)");
    base::emit(r.emit, base::VersionMismatch{"sidecar_not_found", std::nullopt, first});
  } else {
    log()->info("Self-heal succeeded \u2014 service binary replaced and restarted");
    Json second = r.version_consistency_check();
    if (stale(second)) {
      log()->error("Self-heal completed but version still mismatched");
      base::emit(r.emit, base::VersionMismatch{"self_heal_failed", std::nullopt, second});
    } else {
      log()->info("Self-heal confirmed \u2014 versions now aligned");
      base::emit(r.emit, base::VersionHealed{second});
    }
  }
  return first;
}

// Builds routines for a real run. The version check is injected, and set_velmoran_mode is left
// empty for the caller to fill.
SelfHealRoutines real_self_heal_routines(app::App& app,
                                         std::function<Json()> version_consistency_check) {
  SelfHealRoutines r;
  r.version_consistency_check = std::move(version_consistency_check);
  // Falls back to a path beside the executable, or the current directory, even when nothing is
  // there; the status check in self_heal_service_version then finds it missing and returns
  // Skipped.
  r.service_program = [] {
    if (auto found = base::resolve_sidecar_binary("velmoran-service")) return *found;
    auto exe = platform::current_exe();
    std::filesystem::path dir = exe && exe->has_parent_path() ? exe->parent_path() : ".";
    return dir / "velmoran-service";
  };
  // The stop's result is discarded; the port is freed next either way.
  r.stop_service = [&app] { (void)base::stop_service(app); };
  r.free_service_port = [] {
    // The port is read from the current config on each call, so a service moved off the default
    // port is still targeted.
    base::kill_orphans_on_ports({service_port_of(base::load_velmoran_config().url)});
  };
  r.launch_service = [&app] { return base::launch_service(app); };
  r.verify_service_compatibility = [&app] { return base::verify_service_compatibility(app); };
  r.sync_gateway_auth_token = [] { base::sync_gateway_auth_token(); };
  r.pause = [](base::Millis d) { base::pause(d); };
  r.emit = [&app](std::string_view event, const Json& payload) { (void)app.emit(event, payload); };
  return r;
}

}  // namespace commands::startup
