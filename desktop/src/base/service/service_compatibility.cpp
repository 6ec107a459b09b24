/*
 * Checks that the running service matches this app build. It probes the service's /health endpoint
 * and turns each transport failure, bad status or unparsable body into an error. It then compares
 * the reported version with kAppVersion and the reported API version with kExpectedApiVersion. All
 * version issues are gathered rather than stopping at the first, and the outcome is also sent to
 * the app as a "service_compatible" or "version_mismatch" state event before the status returns.
 */
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "base/events.h"
#include "base/logging.h"
#include "base/service/service_connection.h"
#include "base/service/service_supervisor.h"
#include "common/log.h"

namespace base {

common::Status verify_service_compatibility(app::App& app) {
  auto url = load_velmoran_config().url;
  log()->info("verify_service_compatibility: probing {}/health (app={}, expected_api={})", url,
              kAppVersion, kExpectedApiVersion);
  auto probe = probe_health(url);
  const auto& response = probe.response;
  // Every transport failure returns an error before the status or the body is looked at; None
  // falls through to those checks.
  switch (response.failure) {
    case common::HttpFailure::Connect:
      return common::Error{"Velmoran service not reachable at " + url + "/health"};
    case common::HttpFailure::Timeout:
      return common::Error{"Velmoran service health probe timed out (5s)"};
    case common::HttpFailure::Other:
      return common::Error{"Velmoran service health probe failed: " + response.error};
    case common::HttpFailure::None:
      break;
  }
  if (!response.success()) {
    return common::Error{"Velmoran service /health returned HTTP " +
                         common::status_with_reason(response.status)};
  }
  if (!probe.parse_error.empty()) {
    return common::Error{"Failed to parse /health JSON: " + probe.parse_error};
  }
  // A missing version reads as "unknown" and is then compared with kAppVersion like any other
  // text.
  const std::string service_version = probe.version.value_or("unknown");
  const std::optional<std::uint64_t> api = probe.api_version;
  log()->info("verify_service_compatibility: service_version={}, service_api_version={}",
              service_version, api ? "Some(" + std::to_string(*api) + ")" : std::string("None"));
  std::vector<std::string> issues;
  if (service_version != kAppVersion) {
    issues.push_back(std::string("App version (") + kAppVersion +
                     ") does not match service version (" + service_version +
                     "). The velmoran-service binary may be from a different release.");
  }
  // The API comparison applies only when the field is present; a missing field is its own issue
  // below.
  if (api && *api != static_cast<std::uint64_t>(kExpectedApiVersion)) {
    issues.push_back("API version mismatch: app expects API v1, service reports API v" +
                     std::to_string(*api) + ". Reinstall to align versions.");
  }
  if (!api) {
    issues.push_back(
        "Service /health response missing api_version field. The velmoran-service may be from "
        "an older release.");
  }
  // Issues can be empty only when api_version was present, so *api in the event always holds a
  // value.
  if (issues.empty()) {
    log()->info("verify_service_compatibility: OK — app={}, service={}, api=v1", kAppVersion,
                service_version);
    emit(app, VelmoranState{"service_compatible",
                            {{"app_version", kAppVersion},
                             {"service_version", service_version},
                             {"api_version", *api}}});
    return {};
  }
  std::string joined;
  // Issues are joined by newlines, so a version mismatch together with an API mismatch gives two
  // lines in both the log and the returned error.
  for (const auto& issue : issues) joined += (joined.empty() ? "" : "\n") + issue;
  log()->warn("verify_service_compatibility: MISMATCH — {}", joined);
  emit(app, VelmoranState{"version_mismatch",
                          {{"app_version", kAppVersion},
                           {"service_version", service_version},
                           {"service_api_version", api ? common::Json(*api) : common::Json()},
                           {"expected_api_version", kExpectedApiVersion},
                           {"issues", issues}}});
  return common::Error{"Service compatibility check failed: " + joined};
}

}  // namespace base
