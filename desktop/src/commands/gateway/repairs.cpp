/*
 * Repairs the gateway's tokens and pairing, brings the gateway back, and reports whether it came
 * up healthy and whether the service accepts the token. The two full repairs share
 * repair_then_check: sync tokens, sync the vault into the agent, clear stale pairing, restart or
 * start the gateway, then wait up to 5 s for health. repair_device_token runs these steps in its
 * own order and reports an unhealthy gateway instead of failing. open_dashboard builds a loopback
 * link from dashboard_port.
 */
#include "commands/gateway/repairs.h"

#include "app/app_handle.h"
#include "base/agent_platform/agent_platform.h"
#include "base/ports/gateway_probes.h"
#include "base/ports/port_numbers.h"
#include "base/supervision/supervision_clock.h"
#include "commands/gateway/diagnostics.h"
#include "commands/gateway/gateway_lifecycle.h"
#include "commands/gateway/logging.h"
#include "common/log.h"
#include "common/redact.h"
#include "platform/process.h"

namespace commands::gateway {

namespace {

// Step B: restart a gateway that answers, start one that does not.
common::Status bring_back(app::App& app, const char* who, bool quiet) {
  // The choice follows current health. A gateway that answers is restarted so it picks up the new
  // tokens; one that does not is started.
  bool running = base::gateway_health_ok();
  if (!quiet) {
    log()->info("{}: {}", who,
                running ? "restarting gateway to apply token changes" : "starting gateway");
  }
  auto result = running ? restart_gateway(app) : start_gateway(app);
  if (!result) return result.error();
  return {};
}

// Step C: up to ten probes, 500 ms apart.
bool wait_healthy() {
  // The worst case is 10 × 500 ms = 5 s. The pause comes first, so even an already healthy gateway
  // costs 500 ms.
  for (int i = 0; i < 10; ++i) {
    base::pause(base::Millis(500));
    if (base::gateway_health_ok()) return true;
  }
  return false;
}

// The agent can plant a link in its state folder: a refusal ends the repair, naming it.
common::Result<std::size_t> clear_pairing(const char* who) {
  auto cleared = base::clear_gateway_pairing();
  if (!cleared) {
    log()->warn("{}: cannot clear the gateway's stale pairing: {}", who,
                common::chained_text(cleared.error()));
    return common::caused_by("Could not clear the gateway's stale pairing", cleared.error());
  }
  for (const auto& dir : *cleared) log()->info("{}: cleared stale {}", who, dir.string());
  // The count of cleared folders reaches the device-token report as dirs_cleared.
  return cleared->size();
}

common::Result<common::Json> repair_then_check(app::App& app, const char* who,
                                               const char* unhealthy) {
  base::normalize_and_sync_tokens();
  base::sync_vault_into_agent();
  if (auto cleared = clear_pairing(who); !cleared) return cleared.error();
  if (auto back = bring_back(app, who, false); !back) return back.error();
  // Only a gateway that never turned healthy fails the repair, with the caller's message. Token
  // validity is reported, not required.
  if (!wait_healthy()) return common::Error{unhealthy};
  return common::Json{{"gateway_healthy", true}, {"token_valid", service_accepts_token()}};
}

}  // namespace

std::uint16_t dashboard_port() {
  auto config = base::read_agent_config();
  if (config && config->is_object()) {
    auto ptr = common::Json::json_pointer("/gateway/port");
    if (config->contains(ptr)) {
      const auto& port = config->at(ptr);
      // Only an unsigned integer up to 65535 is taken. For example, 8080 gives 8080, while 70000,
      // -1 or the string "8080" fall back to the default port.
      if (port.is_number_unsigned() && port.get<std::uint64_t>() <= 65535) {
        return static_cast<std::uint16_t>(port.get<std::uint64_t>());
      }
    }
  }
  return base::kGatewayPort;
}

common::Result<common::Json> repair_device_token(app::App& app) {
  log()->info("repair_device_token: starting device token repair");
  base::normalize_and_sync_tokens();
  auto cleared = clear_pairing("repair_device_token");
  if (!cleared) return cleared.error();
  // Unlike repair_then_check, pairing is cleared before the vault is synced. A failure to clear
  // ends the repair before any restart.
  base::sync_vault_into_agent();
  if (auto back = bring_back(app, "repair_device_token", true); !back) return back.error();
  bool healthy = wait_healthy();
  bool token_valid = service_accepts_token();
  log()->info("repair_device_token: complete — cleared={}, gateway_healthy={}, token_valid={}",
              *cleared, healthy, token_valid);
  return common::Json{{"repaired", true},
                      {"dirs_cleared", *cleared},
                      {"gateway_healthy", healthy},
                      {"token_valid", token_valid}};
}

common::Result<common::Json> repair_gateway_health(app::App& app) {
  log()->info("repair_gateway_health: starting token sync + validation (no browser)");
  auto report =
      repair_then_check(app, "repair_gateway_health",
                        "Gateway did not become healthy after repair. Check Services page.");
  if (!report) return report;
  (*report)["repaired"] = true;
  return report;
}

common::Result<common::Json> reconnect_dashboard(app::App& app) {
  log()->info("reconnect_dashboard: starting token sync + validation");
  auto report =
      repair_then_check(app, "reconnect_dashboard",
                        "Gateway did not become healthy after reconnect. Check Services page.");
  if (!report) return report;
  // The dashboard opens only once the gateway is healthy; a failed repair returns its error
  // without opening a browser.
  open_dashboard(app);
  (*report)["reconnected"] = true;
  return report;
}

void open_dashboard(app::App&) {
  base::normalize_and_sync_tokens();
  const std::string url = "http://127.0.0.1:" + std::to_string(dashboard_port());
  // The URL is logged through url_for_log. Whether the browser actually opened is neither checked
  // nor reported.
  log()->info("open_dashboard: opening {} in the default browser", common::url_for_log(url));
  (void)platform::open_with_default_handler(url);
}

}  // namespace commands::gateway
