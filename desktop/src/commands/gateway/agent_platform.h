// What the supervision needs of the managed agent platform: its folders, its CLI and its
// configuration file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace commands::gateway {

std::filesystem::path agent_home_dir();
std::filesystem::path agent_state_dir();
std::filesystem::path agent_config_path();
std::string agent_home_string();
// The CLI shim when the managed agent platform counts as installed.
std::optional<std::filesystem::path> managed_dravimor_cmd();
std::filesystem::path workspace_dir();

// The vault's entries as environment variables, in stored order.
std::vector<std::pair<std::string, std::string>> vault_environment();

// Upkeep of the agent configuration layer, run for its effect (it logs its own failures):
// the normaliser and the gateway token sync; the vault's keys into the auth profiles and
// the configuration's environment; the token sync and the device pre-approval before a start.
void normalize_and_sync_tokens();
void sync_vault_into_agent();
void prepare_gateway_config();

// The user chose to run the agent without enforcement (advanced mode).
bool full_agent_mode();

// The agent configuration parsed; nothing when missing or not JSON.
std::optional<common::Json> read_agent_config();
// gateway.auth.token when it is a non-empty string, else empty.
std::string read_gateway_token(const std::filesystem::path& config_path);

}  // namespace commands::gateway
