/*
 * Passes the gateway supervision's calls through to the agent configuration layer, and reads the
 * agent's JSON configuration file directly for two queries. The upkeep functions group
 * configuration steps in a fixed order. The readers give nothing or an empty string instead of an
 * error when the file is absent or does not parse.
 */
#include "commands/gateway/agent_platform.h"

#include "commands/agent_config/advanced_mode.h"
#include "commands/agent_config/device_approval.h"
#include "commands/agent_config/normalize.h"
#include "commands/agent_config/paths.h"
#include "commands/agent_config/vault.h"
#include "common/fs.h"

namespace commands::gateway {

std::filesystem::path agent_home_dir() {
  return agent_config::agent_home_dir();
}

std::filesystem::path agent_state_dir() {
  return agent_config::agent_state_dir();
}

std::filesystem::path agent_config_path() {
  return agent_config::agent_config_path();
}

std::string agent_home_string() {
  return agent_config::agent_home_string();
}

std::optional<std::filesystem::path> managed_dravimor_cmd() {
  return agent_config::managed_dravimor_cmd();
}

// The workspace is always the agent home's workspace subfolder, never a path read from the
// configuration.
std::filesystem::path workspace_dir() {
  return agent_home_dir() / "workspace";
}

std::vector<std::pair<std::string, std::string>> vault_environment() {
  return agent_config::vault_env_vars();
}

void normalize_and_sync_tokens() {
  agent_config::normalize_dravimor_config();
  agent_config::sync_gateway_auth_token();
}

void sync_vault_into_agent() {
  agent_config::sync_vault_to_auth_profiles();
  agent_config::inject_vault_env_to_config();
}

void prepare_gateway_config() {
  // The token sync runs first on every start preparation, ahead of the isolation check and the
  // device scope step.
  agent_config::sync_gateway_auth_token();
  agent_config::validate_velmoran_config_isolation("start_gateway");
  agent_config::ensure_device_admin_scope();
}

bool full_agent_mode() {
  return agent_config::advanced_mode_enabled();
}

std::optional<common::Json> read_agent_config() {
  auto text = common::read_file(agent_config_path());
  if (!text) return std::nullopt;
  return common::parse_lenient(*text);
}

std::string read_gateway_token(const std::filesystem::path& config_path) {
  // Each failing step gives an empty string: no file, not JSON, not an object, no such key, or a
  // non-string value. A caller therefore cannot tell a blank token from an absent one.
  auto text = common::read_file(config_path);
  if (!text) return {};
  auto json = common::parse_lenient(*text);
  if (!json || !json->is_object()) return {};
  auto ptr = common::Json::json_pointer("/gateway/auth/token");
  if (!json->contains(ptr) || !json->at(ptr).is_string()) return {};
  return json->at(ptr).get<std::string>();
}

}  // namespace commands::gateway
