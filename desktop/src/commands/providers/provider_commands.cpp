/*
 * Registers the provider commands on the command table, each run asynchronously, and binds named
 * text arguments to the providers functions. Commands that may start or restart the gateway get a
 * GatewayPorts built per call by gateway_ports. It wraps the ProviderPorts start and restart
 * callbacks, the health probe, the blocked flag, pauses and event emission around the App of that
 * call.
 */
#include "commands/providers/provider_commands.h"

#include "app/app_handle.h"
#include "app/command_table.h"
#include "base/ports/gateway_probes.h"
#include "base/supervision/gateway_state.h"
#include "base/supervision/supervision_clock.h"
#include "commands/providers/auth_profiles.h"
#include "commands/providers/browser_login.h"
#include "commands/providers/cli_login.h"
#include "commands/providers/disconnect.h"
#include "commands/providers/key_check.h"
#include "commands/providers/model_priority.h"
#include "commands/providers/openai_key.h"
#include "commands/providers/provider_models.h"

namespace commands {

namespace {

using app::App;
using app::AppArg;
using app::Exec;
using app::Text;
namespace pv = commands::providers;

// The lambdas capture `app` by reference, so the returned ports must not outlive that App; the
// start and restart callbacks are copied in by value.
pv::GatewayPorts gateway_ports(App& app, const ProviderPorts& up) {
  pv::GatewayPorts ports;
  ports.healthy = [] { return base::gateway_health_ok(); };
  ports.start = [&app, start = up.start_gateway] { return start(app); };
  ports.restart = [&app, restart = up.restart_gateway] { return restart(app); };
  ports.unblock = [] { base::gateway_blocked().store(false); };
  ports.emit = [&app](std::string_view event, const common::Json& payload) {
    (void)app.emit(event, payload);
  };
  ports.pause = [](std::chrono::milliseconds d) { base::pause(d); };
  // 300000 ms scaled by base::time_scale(); for example, a scale of 0.01 gives 3000 ms.
  ports.login_limit =
      std::chrono::milliseconds(static_cast<std::int64_t>(300'000 * base::time_scale()));
  return ports;
}

}  // namespace

void register_provider_commands(app::CommandTable& table, const ProviderPorts& ports) {
  table.add("fetch_provider_models", Exec::Async, [] { return pv::fetch_provider_models(); });
  // File reads and atomic (fsync'd) writes: off the UI thread like every other wait.
  table.add("list_auth_profiles", Exec::Async, [] { return pv::list_auth_profiles(); });
  table.add("read_model_priority", Exec::Async, [] { return pv::read_model_priority(); });
  // The three named arguments map in order to primary, fallback1 and fallback2.
  table.add("save_model_priority", Exec::Async, &pv::save_model_priority, Text{"primary"},
            Text{"fallback1"}, Text{"fallback2"});
  table.add(
      "switch_chat_model", Exec::Async,
      [ports](App& a, const std::string& model_id) {
        // Only the restart port is used; the other ports are built and dropped.
        return pv::switch_chat_model(model_id, gateway_ports(a, ports).restart);
      },
      AppArg{}, Text{"modelId"});
  table.add("save_openai_api_key", Exec::Async, &pv::save_openai_api_key, Text{"key"});
  table.add(
      "check_provider_key", Exec::Async,
      [](const std::string& provider_id, const std::string& key) {
        return pv::check_provider_key(provider_id, key);
      },
      Text{"providerId"}, Text{"key"});
  table.add(
      "cli_oauth_login", Exec::Async,
      [ports](App& a, const std::string& provider) {
        return pv::cli_oauth_login(provider, gateway_ports(a, ports));
      },
      AppArg{}, Text{"provider"});
  table.add(
      "prepare_oauth_login", Exec::Async,
      [ports](App& a, const std::string& provider) {
        return pv::prepare_oauth_login(provider, gateway_ports(a, ports));
      },
      AppArg{}, Text{"provider"});
  table.add(
      "finalize_oauth_login", Exec::Async,
      [ports](App& a, const std::string& provider) {
        return pv::finalize_oauth_login(provider, gateway_ports(a, ports));
      },
      AppArg{}, Text{"provider"});
  table.add(
      "disconnect_provider", Exec::Async,
      [ports](App& a, const std::string& provider_id, const std::string& env_var) {
        return pv::disconnect_provider(provider_id, env_var, gateway_ports(a, ports));
      },
      AppArg{}, Text{"providerId"}, Text{"envVar"});
}

}  // namespace commands
