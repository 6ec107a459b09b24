#include "commands/gateway/agent_platform.h"

#include "common/fs.h"
#include "common/log.h"
#include "platform/known_folders.h"

namespace commands::gateway {

namespace {

std::filesystem::path managed_root() {
  if (auto folders = platform::known_folders()) {
    return folders->roaming_app_data / "DravimorVelmoran";
  }
  return platform::fallback_root() / "DravimorVelmoran";
}

bool present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

}  // namespace

std::filesystem::path agent_home_dir() {
  return managed_root() / "dravimor";
}

std::filesystem::path agent_state_dir() {
  return agent_home_dir() / "state";
}

std::filesystem::path agent_config_path() {
  return agent_home_dir() / "config.json";
}

std::string agent_home_string() {
  return agent_home_dir().string();
}

std::optional<std::filesystem::path> managed_dravimor_cmd() {
  auto cli = agent_home_dir() / "cli" / "node_modules";
  auto shim = cli / ".bin" / "dravimor";
  if (!present(shim)) return std::nullopt;
  if (present(cli / "dravimor" / "dravimor.mjs")) return shim;
  common::logger("dravimor_velmoran_app_lib::commands")
      ->info(
          "managed_dravimor_cmd: shim exists but dravimor.mjs missing — treating as not "
          "installed");
  return std::nullopt;
}

std::filesystem::path workspace_dir() {
  return agent_home_dir() / "workspace";
}

std::vector<std::pair<std::string, std::string>> vault_environment() {
  return {};
}

void normalize_and_sync_tokens() {}

void sync_vault_into_agent() {}

void prepare_gateway_config() {}

std::optional<common::Json> read_agent_config() {
  auto text = common::read_file(agent_config_path());
  if (!text) return std::nullopt;
  return common::parse_lenient(*text);
}

std::string read_gateway_token(const std::filesystem::path& config_path) {
  auto text = common::read_file(config_path);
  if (!text) return {};
  auto json = common::parse_lenient(*text);
  if (!json || !json->is_object()) return {};
  auto gateway = json->find("gateway");
  if (gateway == json->end() || !gateway->is_object()) return {};
  auto auth = gateway->find("auth");
  if (auth == gateway->end() || !auth->is_object()) return {};
  auto token = auth->find("token");
  if (token == auth->end() || !token->is_string()) return {};
  return token->get<std::string>();
}

}  // namespace commands::gateway
