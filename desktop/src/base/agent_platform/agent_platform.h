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
#include "common/result.h"

namespace base {

std::filesystem::path workspace_dir();

// Upkeep of the agent configuration layer, run for its effect (it logs its own failures):
// the normaliser and the gateway token sync; the vault's keys into the auth profiles and
// the configuration's environment; the token sync and the device pre-approval before a start.
void normalize_and_sync_tokens();
void sync_vault_into_agent();
void prepare_gateway_config();

// Removes the gateway's stored tokens and device list (state/gateway/tokens and .../devices)
// so that it pairs afresh; the paths that were there. A link on the way (state or
// state/gateway) is refused, naming it; a link at either name is removed itself.
common::Result<std::vector<std::filesystem::path>> clear_gateway_pairing();

// The user chose to run the agent without enforcement (advanced mode).
bool full_agent_mode();

// The agent configuration parsed; nothing when missing or not JSON.
std::optional<common::Json> read_agent_config();
// gateway.auth.token when it is a non-empty string, else empty.
std::string read_gateway_token(const std::filesystem::path& config_path);

}  // namespace base
