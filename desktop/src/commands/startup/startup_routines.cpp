// The start-up task's routines as this build has them. Routines whose subsystem is not part
// of the build stay empty, and the task says so in the log when it reaches them.
#include "app/app_handle.h"
#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/normalize.h"
#include "base/agent_platform/vault.h"
#include "base/plugin/plugin_files.h"
#include "base/ports/gateway_probes.h"
#include "base/ports/port_numbers.h"
#include "base/ports/port_tools.h"
#include "base/service/service_client.h"
#include "base/service/service_connection.h"
#include "base/service/service_supervisor.h"
#include "commands/desktop_integration/autostart.h"
#include "commands/gateway/gateway_lifecycle.h"
#include "commands/gateway/watchdog.h"
#include "commands/memory/bootstrap_files.h"
#include "commands/memory/memory_export.h"
#include "commands/memory/memory_inbox.h"
#include "commands/providers/models_catalog.h"
#include "commands/security/policy_rules.h"
#include "commands/setup/setup_status.h"
#include "commands/setup/update_files.h"
#include "commands/setup/updates.h"
#include "commands/setup/version_check.h"
#include "commands/startup/self_heal.h"
#include "commands/startup/startup_task.h"

namespace commands::startup {

// Binds every StartupRoutines slot to its real subsystem. Many lambdas capture app by reference,
// so app must outlive the returned routines.
StartupRoutines real_startup_routines(app::App& app) {
  StartupRoutines r;
  r.suppress_dravimor_autostart = [] { base::suppress_dravimor_autostart(); };
  r.disable_standalone_dravimor_gateway = [] { base::disable_standalone_dravimor_gateway(); };
  r.register_autostart = [] { commands::register_autostart(); };
  // The ports as configured (7523, 18789 and the browser-control port beside it by default):
  // a moved service or gateway is looked for where it really listens.
  r.kill_orphans_on_ports = [](const std::vector<std::uint16_t>& ports) {
    std::vector<std::uint16_t> actual;
    // Each known default maps to its configured port and any other port passes through; for
    // example, with the gateway on 19000 the browser-control default becomes 19002. Duplicates are
    // kept.
    for (auto p : ports) {
      if (p == base::kServicePort) {
        actual.push_back(service_port_of(base::load_velmoran_config().url));
      } else if (p == base::kGatewayPort) {
        actual.push_back(base::gateway_port());
      } else if (p == base::kBrowserControlPort) {
        // The browser-control port is always the gateway port plus two, so it follows a moved
        // gateway; the default gateway 18789 gives 18791.
        actual.push_back(static_cast<std::uint16_t>(base::gateway_port() + 2));
      } else {
        actual.push_back(p);
      }
    }
    base::kill_orphans_on_ports(actual);
  };
  r.inject_vault_env_to_config = [] { base::inject_vault_env_to_config(); };
  r.validate_velmoran_config_isolation = [](std::string_view label) {
    base::validate_velmoran_config_isolation(label);
  };
  r.ensure_plugin_staged = [&app] { base::ensure_plugin_staged(app); };
  r.kill_rogue_dravimor = [] { base::kill_rogue_dravimor(); };
  r.agent_home_dir = [] { return base::agent_home_dir(); };
  r.ensure_service_running = [&app] { return base::ensure_service_running(app); };
  r.verify_service_compatibility = [&app] { return base::verify_service_compatibility(app); };
  r.normalize_dravimor_config = [] { base::normalize_dravimor_config(); };
  r.inject_models_json = [] { providers::inject_models_json(base::agent_config_path()); };
  r.sync_gateway_auth_token = [] { base::sync_gateway_auth_token(); };
  r.sync_vault_to_auth_profiles = [] { base::sync_vault_to_auth_profiles(); };
  r.load_velmoran_config = [] { return base::load_velmoran_config(); };
  r.service_get = [](const base::VelmoranConnection& connection, const std::string& path) {
    return base::send_to_service(connection, "GET", path);
  };
  r.spawn_velmoran_watchdog = [&app] { gateway::spawn_velmoran_watchdog(app); };
  r.plugin_extension_dir = [] { return base::plugin_extension_dir(); };
  r.service_running = [] { return base::service_running(); };
  r.start_gateway = [&app] { return gateway::start_gateway(app); };
  r.pause = [](base::Millis d) { base::pause(d); };
  r.emit = [&app](std::string_view event, const common::Json& payload) {
    (void)app.emit(event, payload);
  };
  r.apply_pending_dravimor_update = [&app] { return setup::apply_pending_dravimor_update(&app); };
  r.read_update_status_outcome = [] { return setup::read_update_status_outcome(); };
  // Reduces the setup status JSON to three booleans. A key that is absent, not boolean, or in a
  // non-object status counts as false. An unreadable status after a failed update therefore looks
  // like a missing agent CLI and sends the task into repair mode.
  r.get_setup_status = [] {
    auto status = setup::get_setup_status();
    auto flag = [&status](const char* key) {
      auto it = status.is_object() ? status.find(key) : status.end();
      return status.is_object() && it != status.end() && it->is_boolean() && it->get<bool>();
    };
    return SetupFlags{flag("node_installed"), flag("dravimor_installed"), flag("plugin_installed")};
  };
  r.set_update_status_idle = [] { setup::set_update_status_idle(); };
  r.set_velmoran_mode = [](const std::string& mode) { security::set_velmoran_mode(mode); };
  r.check_stale_rules = [] { return security::check_stale_rules(); };
  r.remap_stale_rules = [] { return security::remap_stale_rules(); };
  // The migration's result is dropped; the task only needs it to run.
  r.migrate_rule_precedences_v2 = [] { (void)security::migrate_rule_precedences_v2(); };
  // Keeps only success or the error and drops the applied value, to fit the Status signature.
  r.apply_fresh_install_defaults = []() -> common::Status {
    auto applied = security::apply_fresh_install_defaults();
    if (!applied) return applied.error();
    return {};
  };
  // set_velmoran_mode is copied here, before the task wraps the slots, so this copy is not the one
  // the task guards; an exception from it reaches the guard around version_check_and_self_heal as
  // a whole.
  r.version_check_and_self_heal = [&app, mode = r.set_velmoran_mode] {
    // A fresh self-heal bundle is built on every call, with the version report taken from setup.
    auto heal = real_self_heal_routines(app, [] { return setup::version_consistency_check(); });
    heal.set_velmoran_mode = mode;
    return version_check_and_self_heal(heal);
  };
  r.deploy_hatching_templates = [] {
    memory::deploy_hatching_templates(memory::hatching_template_candidates());
  };
  r.generate_tamsk_md = []() -> common::Status {
    auto written = memory::generate_tamsk_md();
    if (!written) return written.error();
    return {};
  };
  r.ensure_agents_md_tamsk_pointer = [](const std::filesystem::path& p) {
    memory::ensure_agents_md_tamsk_pointer(p);
  };
  r.ensure_memory_inbox = [] { memory::ensure_memory_inbox(); };
  r.import_memory_inbox = [] { (void)memory::import_memory_inbox(); };
  r.sync_memory_to_workspace = [] { memory::sync_memory_to_workspace(); };
  // Gives generate_tamsk_md to the security module as its bootstrap writer when the routines are
  // built; this copy is not the one the task later wraps.
  security::set_bootstrap_writer(r.generate_tamsk_md);
  return r;
}

}  // namespace commands::startup
