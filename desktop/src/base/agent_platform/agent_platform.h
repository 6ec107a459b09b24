// What the supervision needs of the managed agent platform: its folders, its CLI and its
// configuration file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/agent_platform/agent_paths.h"
#include "common/json.h"

namespace base {

std::filesystem::path workspace_dir();

// Upkeep of the agent configuration layer, run for its effect (it logs its own failures):
// the normaliser and the gateway token sync; the vault's keys into the auth profiles and
// the configuration's environment; the token sync and the device pre-approval before a start.
void normalize_and_sync_tokens();
void sync_vault_into_agent();
void prepare_gateway_config();

// The agent configuration parsed; nothing when missing or not JSON.
std::optional<common::Json> read_agent_config();
// gateway.auth.token when it is a non-empty string, else empty.
std::string read_gateway_token(const std::filesystem::path& config_path);

}  // namespace base
