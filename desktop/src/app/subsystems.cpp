#include "app/subsystems.h"

#include <cstdlib>
#include <string_view>

#include "app/logging.h"
#include "base/agent_platform/vault.h"
#include "base/ports/port_tools.h"
#include "base/service/service_supervisor.h"
#include "base/supervision/gateway_state.h"
#include "commands/channels/whatsapp_pairing.h"
#include "commands/gateway/gateway_lifecycle.h"
#include "commands/startup/startup_task.h"
#include "common/log.h"

namespace app {

void startup_task(App& app) {
  // Browser tests that drive the service and gateway themselves start the app without it.
  const char* skip = std::getenv("QUENMARLE_E2E_SKIP_STARTUP_TASK");
  const char* e2e = std::getenv("QUENMARLE_E2E");
  if (skip && std::string_view(skip) == "1" && e2e && std::string_view(e2e) == "1") {
    log()->info("Startup task skipped for this test run");
    return;
  }
  commands::startup::run_startup_task(commands::startup::real_startup_routines(app));
}

void cleanup_legacy_vault_seeds() {
  for (const char* name : {"SUPABASE_URL", "SUPABASE_ANON_KEY"}) {
    if (base::get_vault_value(name).empty()) continue;
    (void)base::delete_vault_entry(name);
    log()->info("cleanup_legacy_vault_seeds: removed {} from vault", name);
  }
}

bool kill_gateway_child(const std::function<void()>& announce) {
  // The agent platform's WhatsApp login is ours too: it leaves with the gateway on every way out.
  channels::end_whatsapp_login();
  return base::kill_gateway_child(announce);
}

bool kill_service_child(const std::function<void()>& announce) {
  return base::kill_service_child(announce);
}

void kill_orphans_on_configured_ports() {
  base::kill_orphans_on_ports(base::configured_ports());
}

void stop_gateway_only(App& app) {
  commands::gateway::stop_gateway_only(app);
}

}  // namespace app
