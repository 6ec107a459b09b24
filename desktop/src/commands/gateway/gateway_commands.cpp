/*
 * Registers the native commands the page can call to supervise the policy service and the agent
 * gateway. Each command name maps to a sync or async handler in the command table. Most entries
 * forward to lifecycle, repair and diagnostics functions, while a few small lambdas shape a result
 * into JSON or trim a URL. Entries given AppArg receive the app handle, and Text or OptText
 * entries take the named arguments of the call.
 */
#include "commands/gateway/gateway_commands.h"

#include "app/app_handle.h"
#include "app/command_table.h"
#include "base/plugin/enforcement.h"
#include "base/ports/gateway_probes.h"
#include "base/ports/port_tools.h"
#include "base/service/service_connection.h"
#include "base/service/service_supervisor.h"
#include "base/supervision/gateway_sandbox.h"
#include "commands/gateway/api_proxy.h"
#include "commands/gateway/diagnostics.h"
#include "commands/gateway/gateway_lifecycle.h"
#include "commands/gateway/own_checks.h"
#include "commands/gateway/repairs.h"

namespace commands {

using app::App;
using app::AppArg;
using app::Exec;
namespace gw = commands::gateway;

void register_gateway_commands(app::CommandTable& table) {
  // Reads the service config once, with no retry, and hands back only its url field.
  table.add("get_service_url", Exec::Sync, [] { return base::load_velmoran_config().url; });
  // The page learns where the service is, never its admin token: its calls go through the
  // proxy below.
  table.add("get_velmoran_config", Exec::Async,
            [] { return base::page_connection(base::load_velmoran_config_with_retry(6)); });
  // Method and path are required text arguments; body may be absent.
  table.add("velmoran_api_proxy", Exec::Async, &gw::velmoran_api_proxy, app::Text{"method"},
            app::Text{"path"}, app::OptText{"body"});
  // Activity Logs marks as the app's own only the audit entries listed here.
  table.add("list_own_checks", Exec::Async, []() -> common::Result<common::Json> {
    auto checks = gw::own_checks();
    // A failure to list the checks goes back to the page unchanged, and an empty list gives an
    // empty JSON array.
    if (!checks) return checks.error();
    common::Json out = common::Json::array();
    // Each entry becomes an object with only its nonce and entry_id.
    for (const auto& c : *checks) out.push_back({{"nonce", c.nonce}, {"entry_id", c.entry_id}});
    return out;
  });
  table.add("service_running", Exec::Async, [] { return base::service_running(); });
  // Whether what the agent runs is inside the sandbox; may run bubblewrap to find out.
  table.add("get_agent_containment", Exec::Async, [] {
    const auto c = base::agent_containment();
    return common::Json{{"contained", c.contained}, {"reason", c.reason}};
  });
  table.add("launch_service", Exec::Async, &base::launch_service, AppArg{});
  table.add("stop_service", Exec::Async, &base::stop_service, AppArg{});

  table.add("start_gateway", Exec::Async, &gw::start_gateway, AppArg{});
  table.add("stop_gateway", Exec::Async, &gw::stop_gateway, AppArg{});
  table.add("restart_gateway", Exec::Async, &gw::restart_gateway, AppArg{});
  table.add("stop_gateway_only", Exec::Async, &gw::stop_gateway_only, AppArg{});
  // Reports the health probe alone, so a gateway the app did not start that answers on the port
  // also counts as running.
  table.add("gateway_running", Exec::Async, [] { return base::gateway_health_ok(); });
  table.add("get_gateway_token", Exec::Async, [] { return base::load_gateway_token_with_retry(); });
  // Where the chat client finds the gateway ("http://127.0.0.1:<port>", no final "/").
  table.add("get_gateway_url", Exec::Sync, [] {
    auto url = base::gateway_root_url();
    // Drops only one trailing slash; a URL ending in two keeps one.
    if (url.ends_with('/')) url.pop_back();
    return url;
  });
  table.add("get_gateway_orchestration_mode", Exec::Sync,
            [] { return base::get_gateway_orchestration_mode(); });
  table.add("set_gateway_orchestration_mode", Exec::Async, &base::set_gateway_orchestration_mode,
            app::Text{"mode"});
  table.add("gateway_health_deep", Exec::Async, [] { return gw::gateway_health_deep(); });
  table.add("token_alignment_check", Exec::Async, [] { return gw::token_alignment_check(); });
  table.add("repair_device_token", Exec::Async, &gw::repair_device_token, AppArg{});
  table.add("repair_gateway_health", Exec::Async, &gw::repair_gateway_health, AppArg{});
  table.add("reconnect_dashboard", Exec::Async, &gw::reconnect_dashboard, AppArg{});
  table.add("open_dashboard", Exec::Async, &gw::open_dashboard, AppArg{});
  // The verification result is turned into JSON by to_json before it reaches the page.
  table.add("verify_velmoran_loaded", Exec::Async,
            [] { return to_json(base::verify_velmoran_loaded()); });
}

}  // namespace commands
