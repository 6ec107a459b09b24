/*
 * Builds a JSON report that compares the application's own version with three others: the version
 * the running service reports over its health probe, the installed agent CLI version, and the
 * version last recorded in the agent config's meta block. Each helper returns nullopt on any
 * failure, so an unreachable service, a missing CLI or an unreadable config becomes a null field
 * rather than an error. Status comes from the service comparison (warn when unreachable, pass when
 * equal, fail when different), and a missing CLI forces it to fail. The stale_process flag and
 * mismatch_reason are worked out separately from status, and the start-up self-heal acts only on
 * stale_process.
 */
#include "commands/setup/version_check.h"

#include <chrono>

#include "base/agent_platform/agent_cli.h"
#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/json_file.h"
#include "base/service/service_connection.h"
#include "base/service/service_supervisor.h"
#include "commands/setup/install_source.h"

namespace commands::setup {

namespace fs = std::filesystem;
using common::Json;

namespace {

// Only a probe with no HTTP failure yields a version; any failure within the 3000 ms budget gives
// nullopt, which the report treats as an unreachable service.
std::optional<std::string> running_service_version() {
  auto probe = base::probe_health(base::load_velmoran_config().url, base::Millis(3000));
  if (probe.response.failure != common::HttpFailure::None) return std::nullopt;
  return probe.version;
}

// A config that is missing or unreadable, or a meta.lastTouchedVersion that is absent or not a
// string, gives nullopt. The value is only reported and never compared with the others.
std::optional<std::string> config_meta_version() {
  auto file = base::read_json_file(base::agent_config_path());
  if (file.state != base::ReadState::Ok) return std::nullopt;
  const Json* v = base::find_path(file.doc, {"meta", "lastTouchedVersion"});
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<fs::path> service_binary() {
  auto path = base::resolve_sidecar_binary("velmoran-service");
  if (!path) return std::nullopt;
  return *path;
}

// Absent values become JSON null, so every key of the report is present whatever failed.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

Json version_consistency_check() {
  const std::string app_version = base::kAppVersion;
  auto installed = base::dravimor_cli_version();
  auto service = running_service_version();
  auto meta = config_meta_version();
  Json issues = Json::array();
  std::string status;
  if (!service) {
    issues.push_back(
        "Velmoran service unreachable \u2014 cannot verify service version. Try restarting "
        "Velmoran.");
    status = "warn";
  } else if (*service == app_version) {
    status = "pass";
  } else {
    issues.push_back("App version (" + app_version + ") != running service version (" + *service +
                     "). The velmoran-service binary is stale. Restart Velmoran to load the "
                     "updated service.");
    status = "fail";
  }
  // A missing CLI overrides any service outcome, including pass, but it does not change stale or
  // the mismatch reason.
  if (!installed) {
    issues.push_back("Dravimor CLI not installed. Run setup.");
    status = "fail";
  }
  auto binary = service_binary();
  // Stale only when the service answered with a different version; an unreachable service is never
  // stale, so the start-up self-heal does not act on it.
  bool stale = service && *service != app_version;
  // Example: the app is 1.3.0 and the service answers 1.2.0; the reason is stale_running_process
  // when the sidecar binary resolves and stale_binary when it does not. A matching version gives
  // none even if the CLI is missing.
  std::string reason = !service ? "service_unreachable"
                       : !stale ? "none"
                       : binary ? "stale_running_process"
                                : "stale_binary";
  Json binary_text = nullptr;
  if (binary) {
    std::error_code ec;
    auto modified = fs::last_write_time(*binary, ec);
    if (!ec) {
      auto age = std::chrono::duration_cast<std::chrono::seconds>(fs::file_time_type::clock::now() -
                                                                  modified)
                     .count();
      // When last_write_time fails, binary_text stays null although the binary resolved. A write
      // time ahead of the clock is clamped, so it reads as 0s.
      binary_text = "binary exists (modified " + std::to_string(age < 0 ? 0 : age) + "s ago)";
    }
  }
  // Stale is tested before status, so a stale fail gets the self-heal text. Warn is reached only
  // with an unreachable service and an installed CLI. The last branch is a fail caused only by a
  // missing CLI.
  std::string remediation =
      stale              ? "A stale Velmoran service process is running. Velmoran will attempt "
                           "self-heal on next restart. If the issue persists, reinstall Velmoran."
      : status == "pass" ? "All components aligned."
      : status == "warn" ? "Minor version mismatch. Check Updates page and restart services."
                         : "Component mismatch detected. Reinstall Velmoran or run setup to fix.";
  return Json{{"status", status},
              {"velmoran_app_version", app_version},
              {"velmoran_service_version", optional_text(service)},
              {"installed_service_binary", binary_text},
              {"pinned_dravimor_version", kPinnedDravimorVersion},
              {"installed_dravimor_version", optional_text(installed)},
              {"config_meta_version", optional_text(meta)},
              {"stale_process", stale},
              {"mismatch_reason", reason},
              {"issues", std::move(issues)},
              {"remediation", remediation}};
}

}  // namespace commands::setup
