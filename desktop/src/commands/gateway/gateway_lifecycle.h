// Starting the agent gateway under enforcement, and stopping it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace app {
class App;
}

namespace commands::gateway {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// True: a healthy gateway of ours runs (started now or found). False: another start runs.
common::Result<bool> start_gateway(app::App& app);
void stop_gateway(app::App& app);
common::Result<bool> restart_gateway(app::App& app);
// Our running gateway re-reads its config and plugins in the same process (SIGUSR1 to the
// child the app started). The enforcement canary runs again once its output shows the reload.
common::Status reload_gateway(app::App& app);
void stop_gateway_only(app::App& app);

// The NO_PROXY value the gateway gets, given ours (nothing when unset).
std::string gateway_no_proxy(const std::optional<std::string>& current);

// Variables that carry the enforcement set-up; no vault entry may replace them.
bool is_protected_env_name(const std::string& name);

// The gateway's added environment: the agent folders, the enforcement variables with the
// scoped plugin token, NO_PROXY and BROWSER, then the vault entries that are allowed.
EnvList gateway_environment(const std::string& service_url, const std::string& plugin_token,
                            const std::string& no_proxy, const EnvList& vault);

// Compact JSON with every member named "token", at any depth, masked.
std::string masked_config_text(const std::string& json_text);

}  // namespace commands::gateway
