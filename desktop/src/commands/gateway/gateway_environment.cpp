#include <cctype>

#include "base/agent_platform/agent_platform.h"
#include "base/agent_platform/browser_engine.h"
#include "base/service/service_connection.h"
#include "commands/gateway/gateway_lifecycle.h"
#include "commands/gateway/logging.h"
#include "common/json.h"
#include "common/log.h"

namespace commands::gateway {

namespace {

void mask_tokens(common::Json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (key == "token") {
        member = "***";
      } else {
        mask_tokens(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) mask_tokens(item);
  }
}

}  // namespace

std::string gateway_no_proxy(const std::optional<std::string>& current) {
  constexpr const char* kLoopback = "127.0.0.1,localhost,::1";
  if (!current || current->empty()) return kLoopback;
  if (current->find("127.0.0.1") != std::string::npos) return *current;
  return *current + "," + kLoopback;
}

bool is_protected_env_name(const std::string& name) {
  std::string upper;
  for (unsigned char c : name) upper += static_cast<char>(std::toupper(c));
  if (upper.starts_with("DRAVIMOR_VELMORAN_") || upper.starts_with("VELMORAN_") ||
      upper.starts_with("LD_")) {
    return true;
  }
  for (const char* fixed : {"DRAVIMOR_HOME", "DRAVIMOR_STATE_DIR", "DRAVIMOR_CONFIG_PATH", "PATH",
                            "NODE_OPTIONS", "NODE_PATH", "BROWSER", "NO_PROXY"}) {
    if (upper == fixed) return true;
  }
  return false;
}

EnvList gateway_environment(const std::string& service_url, const std::string& plugin_token,
                            const std::string& no_proxy, const EnvList& vault) {
  EnvList env;
  // Vault entries first: the enforcement set-up below is applied last and always wins.
  for (const auto& [name, value] : vault) {
    if (name.empty() || name.find('=') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      continue;
    }
    if (is_protected_env_name(name)) {
      log()->warn(
          "start_gateway: vault entry {} ignored — it may not replace the enforcement "
          "settings",
          name);
      continue;
    }
    env.emplace_back(name, value);
  }
  env.emplace_back("DRAVIMOR_HOME", base::agent_home_string());
  env.emplace_back("DRAVIMOR_STATE_DIR", base::agent_state_dir().string());
  env.emplace_back("DRAVIMOR_CONFIG_PATH", base::agent_config_path().string());
  env.emplace_back("DRAVIMOR_VELMORAN_ENABLED", "true");
  env.emplace_back("DRAVIMOR_VELMORAN_URL", service_url);
  env.emplace_back("DRAVIMOR_VELMORAN_ENDPOINT", service_url);
  env.emplace_back("DRAVIMOR_VELMORAN_TOKEN", plugin_token);
  // The key our service proved with the admin token, never one read from a file the agent
  // may have reached; without a proof the plugin gets none and refuses every action.
  env.emplace_back("DRAVIMOR_VELMORAN_DECISION_KEY", base::proven_decision_key());
  env.emplace_back("DRAVIMOR_VELMORAN_FAIL_CLOSED", "true");
  env.emplace_back("NO_PROXY", no_proxy);
  env.emplace_back("BROWSER", "none");
  // The browser tool finds the engine the app installed, not a folder of its own choosing.
  env.emplace_back("PLAYWRIGHT_BROWSERS_PATH", base::browser_engine_dir().string());
  return env;
}

std::string masked_config_text(const std::string& json_text) {
  auto json = common::parse_lenient(json_text);
  if (!json) return {};
  mask_tokens(*json);
  return common::to_compact(*json);
}

}  // namespace commands::gateway
