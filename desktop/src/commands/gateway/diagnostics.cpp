/*
 * Builds read-only JSON reports on the gateway and on token agreement. Each report combines a TCP
 * and an HTTP probe of the gateway, a service-running check, an authenticated GET /api/status and
 * a parse of the agent configuration. agent_tokens reads the configuration once into flags.
 * accepts sends the authenticated probe only when the caller reports the service reachable and a
 * token is set.
 */
#include "commands/gateway/diagnostics.h"

#include <string>
#include <vector>

#include "base/agent_platform/agent_platform.h"
#include "base/plugin/plugin_files.h"
#include "base/ports/gateway_probes.h"
#include "base/ports/port_tools.h"
#include "base/service/service_connection.h"
#include "base/service/service_supervisor.h"
#include "common/blake3.h"

namespace commands::gateway {

namespace {

// Flags read from the agent configuration; all stay false when it is missing or not a JSON object.
struct AgentTokens {
  bool read = false;
  bool auth_token_set = false;
  bool device_token_aligned = false;
  bool plugin_config_present = false;
};

AgentTokens agent_tokens() {
  AgentTokens out;
  auto config = base::read_agent_config();
  if (!config || !config->is_object()) return out;
  out.read = true;
  // Returns null for an absent pointer, so a missing key never throws.
  auto at = [&](const char* pointer) -> const common::Json* {
    auto ptr = common::Json::json_pointer(pointer);
    return config->contains(ptr) ? &config->at(ptr) : nullptr;
  };
  auto token = at("/gateway/auth/token");
  out.auth_token_set = token && token->is_string() && !token->get<std::string>().empty();
  auto control_ui = at("/gateway/controlUi");
  bool control_token = control_ui && control_ui->is_object() && control_ui->contains("token");
  // Aligned means an auth token is set and gateway.controlUi has no token key of its own; a
  // controlUi token key of any value, even empty, counts as misaligned.
  out.device_token_aligned = out.auth_token_set && !control_token;
  // Only presence is checked; the endpoint's value and type are not read.
  out.plugin_config_present = at("/plugins/entries/dravimor-velmoran/config/endpoint") != nullptr;
  return out;
}

bool accepts(const base::VelmoranConnection& connection, bool reachable) {
  if (!reachable || connection.token.empty()) return false;
  return base::send_to_service(connection, "GET", "/api/status", std::nullopt, base::kProbeTimeout)
      .success();
}

}  // namespace

bool service_accepts_token() {
  auto connection = base::load_velmoran_config();
  // The token's presence is passed as reachable here, so only an empty token skips the probe, and
  // no separate running check is made.
  return accepts(connection, !connection.token.empty());
}

common::Json gateway_health_deep() {
  bool tcp = base::tcp_port_probe(base::gateway_port());
  bool http = base::http_client()
                  .send({"GET", base::gateway_root_url(), {}, std::nullopt, base::Millis(5000)})
                  .answered();
  // Either probe succeeding counts as listening, so a gateway that accepts TCP but sends no HTTP
  // reply still counts.
  bool listening = tcp || http;
  bool reachable = base::service_running();
  auto connection = base::load_velmoran_config();
  // auth_ok needs the service running and a token that GET /api/status accepts; otherwise no
  // request is sent.
  bool auth_ok = accepts(connection, reachable);
  auto plugin = base::plugin_installed_and_enabled();
  auto tokens = agent_tokens();
  return common::Json{
      {"auth_probe_ok", auth_ok},
      {"device_token_aligned", tokens.device_token_aligned},
      {"gateway_auth_token_set", tokens.auth_token_set},
      {"http_responsive", http},
      // No client can connect without the gateway's token: not healthy.
      {"overall_healthy", plugin.ok && listening && auth_ok && tokens.auth_token_set},
      {"plugin_detail", plugin.message},
      // Nothing is enforced while no gateway runs, whatever the plugin's files say.
      {"plugin_enforcement_active", plugin.ok && listening},
      {"process_listening", listening},
      {"service_reachable", reachable},
      {"tcp_reachable", tcp},
      {"velmoran_token_present", !connection.token.empty()}};
}

common::Json token_alignment_check() {
  auto connection = base::load_velmoran_config();
  const auto& token = connection.token;
  bool reachable = base::service_running();
  bool accepted = accepts(connection, reachable);
  auto tokens = agent_tokens();
  std::vector<std::string> issues;
  // When the service is down, token acceptance is not judged, but an empty token and a misaligned
  // device token are still listed.
  if (!reachable) {
    issues.emplace_back("Velmoran service is not reachable — cannot verify token acceptance.");
  } else if (!accepted) {
    issues.emplace_back(
        "Token MISMATCH: the token in config.json is not accepted by the running service. The "
        "service may have been restarted with a new token. Fix: restart velmoran-service (it "
        "will regenerate config.json with the correct token), then restart the gateway.");
  }
  if (token.empty()) {
    issues.emplace_back("No token found in config.json — service may not have started yet.");
  }
  if (!tokens.device_token_aligned) {
    issues.emplace_back(
        "Device token MISMATCH: gateway.auth.token, gateway.remote.token, and/or "
        "gateway.controlUi.token are not aligned. Use \"Repair Device Token\" in Diagnostics to "
        "fix.");
  }
  // The token appears only as its length and BLAKE3 hex hash, or "(empty)"; status is "fail" once
  // any issue was listed.
  return common::Json{{"config_path", base::velmoran_config_path().string()},
                      {"device_token_aligned", tokens.device_token_aligned},
                      {"dravimor_config_path", base::agent_config_path().string()},
                      {"dravimor_plugin_config_present", tokens.plugin_config_present},
                      {"gateway_mode", base::get_gateway_orchestration_mode()},
                      {"service_reachable", reachable},
                      {"status", issues.empty() ? "pass" : "fail"},
                      {"issues", issues},
                      {"token_accepted_by_service", accepted},
                      {"token_hash_blake3", token.empty() ? "(empty)" : common::blake3_hex(token)},
                      {"token_length", token.size()}};
}

}  // namespace commands::gateway
