// The one background task of every start: brings the service, the agent configuration, the
// rules and the gateway into a guarded state, then tells the pages "backend-ready".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/events.h"
#include "base/service/service_connection.h"
#include "base/supervision/supervision_clock.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/result.h"

namespace app {
class App;
}

namespace commands::startup {

// The three flags of the setup status that the task reads.
struct SetupFlags {
  bool node_installed = false;
  bool dravimor_installed = false;
  bool plugin_installed = false;
};

// Everything the task calls, by the routines' own names. A routine left empty is one whose
// subsystem is not in this build: the task logs that its step is unavailable and goes on as
// the step's failure would.
struct StartupRoutines {
  std::function<void()> suppress_dravimor_autostart;
  std::function<void()> disable_standalone_dravimor_gateway;
  std::function<void()> register_autostart;
  std::function<void(const std::vector<std::uint16_t>&)> kill_orphans_on_ports;
  std::function<bool()> apply_pending_dravimor_update;
  std::function<bool()> read_update_status_outcome;
  std::function<SetupFlags()> get_setup_status;
  std::function<void()> set_update_status_idle;
  std::function<void()> inject_vault_env_to_config;
  std::function<void(std::string_view)> validate_velmoran_config_isolation;
  std::function<void()> ensure_plugin_staged;
  std::function<void()> kill_rogue_dravimor;
  std::function<void()> deploy_hatching_templates;
  std::function<std::filesystem::path()> agent_home_dir;
  std::function<common::Status()> generate_tamsk_md;
  std::function<void(const std::filesystem::path&)> ensure_agents_md_tamsk_pointer;
  std::function<void()> ensure_memory_inbox;
  std::function<void()> import_memory_inbox;
  std::function<void()> sync_memory_to_workspace;
  std::function<common::Status()> ensure_service_running;
  std::function<common::Status()> verify_service_compatibility;
  std::function<void(const std::string&)> set_velmoran_mode;
  std::function<void()> normalize_dravimor_config;
  std::function<void()> inject_models_json;
  std::function<void()> sync_gateway_auth_token;
  std::function<void()> sync_vault_to_auth_profiles;
  std::function<common::Result<common::Json>()> check_stale_rules;
  std::function<common::Result<common::Json>()> remap_stale_rules;
  std::function<base::VelmoranConnection()> load_velmoran_config;
  // A GET of `path` on the service at the connection (base::send_to_service in the app).
  std::function<common::HttpResponse(const base::VelmoranConnection&, const std::string& path)>
      service_get;
  std::function<void()> migrate_rule_precedences_v2;
  std::function<common::Status()> apply_fresh_install_defaults;
  // disable_gateway_scheduled_task, then the watchdog spawned for the rest of the process.
  std::function<void()> spawn_velmoran_watchdog;
  // The version check with its self-heal; returns the first version report (null when the
  // report cannot be had in this build).
  std::function<common::Json()> version_check_and_self_heal;
  std::function<std::filesystem::path()> plugin_extension_dir;
  std::function<bool()> service_running;
  std::function<common::Result<bool>()> start_gateway;
  std::function<void(base::Millis)> pause;
  base::EventSink emit;
};

void run_startup_task(const StartupRoutines& routines);

// The routines of this build, acting for real through `app`.
StartupRoutines real_startup_routines(app::App& app);

}  // namespace commands::startup
