/*
 * Decides whether enforcement is active by checking the staged plugin and its config entry before
 * the service, and turns the answer into an EnforcementStatus. The two public functions share that
 * check and differ only in their log levels, and in verify_enforcement also sending the status to
 * the pages.
 */
#include "base/plugin/enforcement.h"

#include "app/app_handle.h"
#include "base/logging.h"
#include "base/plugin/plugin_files.h"
#include "base/service/service_supervisor.h"
#include "common/log.h"

namespace base {

namespace {

constexpr const char* kServiceDown =
    "Velmoran service not reachable — enforcement may not be active";

enum class Failed { Nothing, Plugin, Service };

struct Verdict {
  Failed failed = Failed::Nothing;
  EnforcementStatus status;
};

// A plugin failure takes precedence: the service is probed only after the plugin files and the
// enabled flag pass, so a missing plugin is reported even while the service is down.
Verdict check() {
  auto plugin = plugin_installed_and_enabled();
  if (!plugin.ok) return {Failed::Plugin, {false, plugin.message}};
  if (!service_running()) return {Failed::Service, {false, kServiceDown}};
  return {Failed::Nothing, {true, std::nullopt}};
}

}  // namespace

EnforcementStatus verify_enforcement(app::App& app) {
  auto verdict = check();
  switch (verdict.failed) {
    case Failed::Plugin:
      // A Plugin verdict always carries the plugin check's message as its error, set in check
      // above.
      log()->warn("verify_enforcement: {}", *verdict.status.error);
      break;
    case Failed::Service:
      log()->warn(
          "verify_enforcement: plugin files + config OK but velmoran-service not reachable");
      break;
    case Failed::Nothing:
      log()->info(
          "Velmoran enforcement active: plugin files present, config enabled, service healthy");
      break;
  }
  // The status is sent to the pages before it is returned, so the pages learn the outcome even
  // when the caller ignores it.
  emit(app, verdict.status);
  return verdict.status;
}

EnforcementStatus verify_velmoran_loaded() {
  auto verdict = check();
  switch (verdict.failed) {
    case Failed::Plugin:
      log()->info("verify_velmoran_loaded: NOT active — {}", *verdict.status.error);
      break;
    case Failed::Service:
      log()->info("verify_velmoran_loaded: plugin OK but service not reachable");
      break;
    case Failed::Nothing:
      log()->info(
          "verify_velmoran_loaded: active — plugin files present, config enabled, service "
          "healthy");
      break;
  }
  return verdict.status;
}

}  // namespace base
