#include "commands/gateway/gateway_commands.h"

#include "app/app_handle.h"
#include "app/command_table.h"
#include "commands/gateway/api_proxy.h"
#include "commands/gateway/diagnostics.h"
#include "commands/gateway/gateway_lifecycle.h"
#include "commands/gateway/gateway_probes.h"
#include "commands/gateway/port_tools.h"
#include "commands/gateway/repairs.h"
#include "commands/gateway/service_connection.h"
#include "commands/gateway/service_supervisor.h"
#include "commands/security/enforcement.h"

namespace commands {

using app::App;
using app::AppArg;
using app::Exec;
namespace gw = commands::gateway;

void register_gateway_commands(app::CommandTable& table) {
  table.add("get_service_url", Exec::Sync, [] { return gw::load_velmoran_config().url; });
  // The page learns where the service is, never its admin token: its calls go through the
  // proxy below.
  table.add("get_velmoran_config", Exec::Sync,
            [] { return gw::page_connection(gw::load_velmoran_config_with_retry(6)); });
  table.add("velmoran_api_proxy", Exec::Async, &gw::velmoran_api_proxy, app::Text{"method"},
            app::Text{"path"}, app::OptText{"body"});
  table.add("service_running", Exec::Async, [] { return gw::service_running(); });
  table.add(
      "launch_service", Exec::Async, [](App& a) { return gw::launch_service(a); }, AppArg{});
  table.add(
      "stop_service", Exec::Sync, [](App& a) { return gw::stop_service(a); }, AppArg{});

  table.add(
      "start_gateway", Exec::Async, [](App& a) { return gw::start_gateway(a); }, AppArg{});
  table.add(
      "stop_gateway", Exec::Async, [](App& a) { gw::stop_gateway(a); }, AppArg{});
  table.add(
      "restart_gateway", Exec::Async, [](App& a) { return gw::restart_gateway(a); }, AppArg{});
  table.add(
      "stop_gateway_only", Exec::Async, [](App& a) { gw::stop_gateway_only(a); }, AppArg{});
  table.add("gateway_running", Exec::Async, [] { return gw::gateway_health_ok(); });
  table.add("get_gateway_token", Exec::Sync, [] { return gw::load_gateway_token_with_retry(); });
  // Where the chat client finds the gateway ("http://127.0.0.1:<port>", no final "/").
  table.add("get_gateway_url", Exec::Sync, [] {
    auto url = gw::gateway_root_url();
    if (url.ends_with('/')) url.pop_back();
    return url;
  });
  table.add("get_gateway_orchestration_mode", Exec::Sync,
            [] { return gw::get_gateway_orchestration_mode(); });
  table.add("set_gateway_orchestration_mode", Exec::Sync, &gw::set_gateway_orchestration_mode,
            app::Text{"mode"});
  table.add("gateway_health_deep", Exec::Async, [] { return gw::gateway_health_deep(); });
  table.add("token_alignment_check", Exec::Async, [] { return gw::token_alignment_check(); });
  table.add(
      "repair_device_token", Exec::Async, [](App& a) { return gw::repair_device_token(a); },
      AppArg{});
  table.add(
      "repair_gateway_health", Exec::Async, [](App& a) { return gw::repair_gateway_health(a); },
      AppArg{});
  table.add(
      "reconnect_dashboard", Exec::Async, [](App& a) { return gw::reconnect_dashboard(a); },
      AppArg{});
  table.add(
      "open_dashboard", Exec::Async, [](App& a) { gw::open_dashboard(a); }, AppArg{});
  table.add("verify_velmoran_loaded", Exec::Async,
            [] { return security::to_json(security::verify_velmoran_loaded()); });
}

}  // namespace commands
