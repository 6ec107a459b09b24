/*
 * Gives the supervision thin entry points over the agent's folders and configuration.
 * clear_gateway_pairing opens the home folder, then state/gateway, as directory handles and
 * removes two fixed names beneath them. The upkeep functions chain the normaliser, the vault sync
 * and the device approval in a fixed order. The readers parse the config leniently and return
 * nothing, or empty text, on any failure.
 */
#include "base/agent_platform/agent_platform.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/agent_platform/advanced_mode.h"
#include "base/agent_platform/agent_file.h"
#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/device_approval.h"
#include "base/agent_platform/normalize.h"
#include "base/agent_platform/vault.h"
#include "common/fs.h"

namespace base {

std::filesystem::path workspace_dir() {
  return agent_home_dir() / "workspace";
}

common::Result<std::vector<std::filesystem::path>> clear_gateway_pairing() {
  std::vector<std::filesystem::path> cleared;
  common::FileFault fault = common::FileFault::None;
  auto home = common::open_base(agent_home_dir(), &fault);
  if (!home) {
    // A missing home folder or a missing gateway folder means there is nothing to clear: the
    // result is an empty list, not an error.
    if (fault == common::FileFault::Missing) return cleared;
    return home.error();
  }
  auto gateway = common::open_dir_beneath(*home, "state/gateway", &fault);
  if (!gateway) {
    if (fault == common::FileFault::Missing) return cleared;
    return gateway.error();
  }
  // Looked up by name: a folder the agent fills with names cannot hide them past a listing's cap.
  for (const char* name : {"tokens", "devices"}) {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW means a link at the name is found and removed as the link itself. Any
    // failed lookup, such as an absent name, just skips that name.
    if (::fstatat(gateway->get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The first failed removal ends the call with its error, and names already removed are not
    // reported.
    if (auto removed = common::remove_beneath(*gateway, name); !removed) return removed.error();
    cleared.push_back(gateway->path() / name);
  }
  return cleared;
}

void normalize_and_sync_tokens() {
  normalize_dravimor_config();
  sync_gateway_auth_token();
}

void sync_vault_into_agent() {
  sync_vault_to_auth_profiles();
  inject_vault_env_to_config();
}

void prepare_gateway_config() {
  // The token sync runs first, so the isolation check and the device approval see the config with
  // the plugin entry already aligned.
  sync_gateway_auth_token();
  validate_velmoran_config_isolation("start_gateway");
  ensure_device_admin_scope();
}

bool full_agent_mode() {
  return advanced_mode_enabled();
}

std::optional<common::Json> read_agent_config() {
  auto text = read_agent_file(agent_config_path());
  if (!text) return std::nullopt;
  return common::parse_lenient(*text);
}

std::string read_gateway_token(const std::filesystem::path& config_path) {
  auto text = read_agent_file(config_path);
  if (!text) return {};
  auto json = common::parse_lenient(*text);
  if (!json || !json->is_object()) return {};
  // The pointer walks gateway, then auth, then token. A missing step or a value that is not a
  // string gives empty text.
  auto ptr = common::Json::json_pointer("/gateway/auth/token");
  if (!json->contains(ptr) || !json->at(ptr).is_string()) return {};
  return json->at(ptr).get<std::string>();
}

}  // namespace base
