// Start-up work that runs before anything listens: store repairs and the plugin entry check.
#pragma once

#include <filesystem>
#include <string>

#include "common/velmoran_config.h"

namespace velmoran::core {
class PolicyDb;
}

namespace velmoran::service {

// Action-type names, the workspace_root setting, the legacy rule and the default rules.
// Never fails: each repair logs or drops its own errors.
void run_store_repairs(core::PolicyDb& db);

// The agent platform's configuration file that carries the enforcement plugin's entry.
std::filesystem::path agent_config_path();

// Makes sure the plugin entry exists, is enabled and carries the plugin token; rewrites the
// file only when something changed. Never fails. The key decisions are signed with reaches the
// plugin only through the gateway's environment, never through this agent-writable file.
void repair_plugin_entry(const std::filesystem::path& path, std::uint16_t port,
                         const std::string& plugin_token);

}  // namespace velmoran::service
