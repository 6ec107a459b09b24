#include "base/agent_platform/service_link.h"

#include "common/velmoran_config.h"
#include "platform/app_folders.h"

namespace base {

AgentServiceLink agent_service_link() {
  auto config = common::load_velmoran_config(platform::app_data_dir() / "config.json");
  if (!config) return {"http://127.0.0.1:" + std::to_string(common::kDefaultVelmoranPort), ""};
  return {"http://127.0.0.1:" + std::to_string(config->port), config->plugin_token};
}

}  // namespace base
