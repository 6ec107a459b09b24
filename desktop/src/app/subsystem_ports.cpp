/*
 * Builds each subsystem's port bundle: lambdas that forward to gateway, security, setup, memory
 * and base routines, so one subsystem's commands reach another's through plain function objects.
 * Gateway routines that return Result<bool> are reduced to Status, which keeps only the error.
 * channel_ports returns a factory instead, whose ports are bound to the App passed in later.
 */
#include "app/subsystem_ports.h"

#include <cstdlib>

#include "app/app_handle.h"
#include "app/webview_hooks.h"
#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/normalize.h"
#include "base/agent_platform/vault.h"
#include "base/ports/gateway_probes.h"
#include "base/service/service_connection.h"
#include "base/supervision/gateway_output.h"
#include "base/supervision/gateway_state.h"
#include "base/supervision/supervision_clock.h"
#include "commands/gateway/gateway_lifecycle.h"
#include "commands/gateway/repairs.h"
#include "commands/memory/memory_export.h"
#include "commands/security/policy_rules.h"
#include "commands/setup/node_discovery.h"
#include "commands/setup/version_check.h"
#include "common/velmoran_config.h"

namespace app {

namespace {

// The gateway subsystem's restart, for every subsystem that changes what a running gateway
// read at its start.
common::Status restart_gateway(App& app) {
  // The bool of a successful restart is dropped; only a failure's error is passed on.
  if (auto restarted = commands::gateway::restart_gateway(app); !restarted) {
    return restarted.error();
  }
  return {};
}

}  // namespace

commands::AgentConfigPorts agent_config_ports() {
  return {[](const std::string& mode) { commands::security::set_velmoran_mode(mode); },
          restart_gateway};
}

channels::PortsFactory channel_ports() {
  // Every App-bound port captures `app` by reference, so the App must outlive the returned Ports.
  return [](App& app) {
    namespace gw = commands::gateway;
    // The same reduction as restart_gateway: the bool is dropped and only an error passes through.
    auto status = [](const common::Result<bool>& r) -> common::Status {
      if (!r) return r.error();
      return {};
    };
    channels::Ports p;
    p.gateway_healthy = [] { return base::gateway_health_ok(); };
    p.restart_gateway = [&app, status] { return status(gw::restart_gateway(app)); };
    p.start_gateway = [&app, status] { return status(gw::start_gateway(app)); };
    p.reload_gateway = [&app] { return gw::reload_gateway(app); };
    p.gateway_run_saw = [](std::string_view tag, std::string_view start) {
      return base::gateway_run_saw(tag, start);
    };
    p.gateway_run_id = [] { return base::gateway_run_id(); };
    p.gateway_log_tail = [](std::size_t n) { return base::gateway_log_last_lines(n); };
    p.gateway_started_at = [] { return base::gateway_started_at(); };
    p.vault_written_at = [] { return base::vault_written_at(); };
    p.sync_gateway_auth_token = [] { base::sync_gateway_auth_token(); };
    p.pause = [](std::chrono::milliseconds d) { base::pause(d); };
    p.emit = [&app](std::string_view event, const common::Json& payload) {
      (void)app.emit(event, payload);
    };
    // The agent platform's own processes get what the gateway gets: the scoped plugin token,
    // never the admin token.
    p.agent_child_env = [] {
      // The config is read again on each call, so a changed plugin token is picked up; if loading
      // fails, the token is empty rather than an error.
      auto config = common::load_velmoran_config(base::velmoran_config_path());
      const char* no_proxy = std::getenv("NO_PROXY");
      // The NO_PROXY value is passed on only when the variable is set; unset becomes nullopt, not
      // an empty string.
      return gw::gateway_environment(
          base::load_velmoran_config().url, config ? config->plugin_token : std::string(),
          gw::gateway_no_proxy(no_proxy ? std::optional<std::string>(no_proxy) : std::nullopt),
          base::vault_env_vars());
    };
    // nullopt when no node is found, while locate_npm's path is returned as text without that
    // check.
    p.locate_node = []() -> std::optional<std::string> {
      auto node = commands::setup::locate_node();
      if (!node) return std::nullopt;
      return node->string();
    };
    p.locate_npm = [] { return commands::setup::locate_npm().string(); };
    return p;
  };
}

commands::DesktopIntegrationPorts desktop_integration_ports() {
  return {[] { cleanup_on_exit(); }, [](App& app) { restart_app(app); }};
}

commands::ProviderPorts provider_ports() {
  auto status = [](const common::Result<bool>& outcome) -> common::Status {
    if (!outcome) return outcome.error();
    return {};
  };
  return {[status](App& app) { return status(commands::gateway::start_gateway(app)); },
          [status](App& app) { return status(commands::gateway::restart_gateway(app)); }};
}

commands::SecurityPorts security_ports() {
  // In order: device-token repair, version consistency check, gateway restart, gateway reload.
  return {{[](App& app) { return commands::gateway::repair_device_token(app); }},
          [] { return commands::setup::version_consistency_check(); },
          restart_gateway,
          [](App& app) { return commands::gateway::reload_gateway(app); }};
}

commands::backup::BackupPorts backup_ports() {
  return {restart_gateway, [] { commands::memory::sync_memory_to_workspace(); }};
}

commands::SetupPorts setup_ports() {
  namespace security = commands::security;
  // Applies the fresh-install defaults to the current rule target, then lists rule ids from a
  // fresh default_rule_set built from the agent home. For home "/h" that is workspace
  // "/h/workspace" and home "/h". Entries that are not objects or lack a string "id" are skipped.
  auto apply = []() -> common::Result<commands::setup::AppliedDefaultRules> {
    auto target = security::current_rule_target();
    auto applied = security::apply_fresh_install_defaults(target);
    if (!applied) return applied.error();
    commands::setup::AppliedDefaultRules out{std::move(*applied), {}};
    auto home = base::path_text(target.agent_home);
    for (const auto& rule : security::default_rule_set(home + "/workspace", home)) {
      if (rule.is_object() && rule.contains("id") && rule["id"].is_string()) {
        out.ids.push_back(rule["id"].get<std::string>());
      }
    }
    return out;
  };
  // The second setup port stops the gateway of the given App.
  return {apply, [](App& app) { commands::gateway::stop_gateway(app); }};
}

}  // namespace app
