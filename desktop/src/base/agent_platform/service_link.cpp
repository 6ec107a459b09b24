/*
 * Tells the agent side how to reach the policy service: the port and plugin token come from the
 * service's config.json, and the signing key from its published key file, which is not read at all
 * when no config loads.
 */
#include "base/agent_platform/service_link.h"

#include "common/fs.h"
#include "common/velmoran_config.h"
#include "platform/app_folders.h"

namespace base {

namespace {

std::string published_decision_key() {
  auto text = common::read_file(platform::app_data_dir() / "decision-key.pub");
  if (!text) return {};
  std::string key;
  for (char c : *text) {
    const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (base64) key += c;
  }
  // Characters outside the base64 alphabet, such as a trailing newline, are dropped first; a key
  // of any other length comes back empty.
  return key.size() == 44 ? key : std::string();  // 32 bytes
}

}  // namespace

AgentServiceLink agent_service_link() {
  auto config = common::load_velmoran_config(platform::app_data_dir() / "config.json");
  if (!config) {
    return {"http://127.0.0.1:" + std::to_string(common::kDefaultVelmoranPort), "", ""};
  }
  return {"http://127.0.0.1:" + std::to_string(config->port), config->plugin_token,
          published_decision_key()};
}

}  // namespace base
