#pragma once

#include <cstdint>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/service/service_connection.h"
#include "common/velmoran_config.h"
#include "platform/app_folders.h"

namespace testing_support {

// The service's own configuration in the sandbox, with its port, so neither the app nor the
// service it launches can meet a service of another run on the machine.
inline void write_sandbox_service_config(std::uint16_t port) {
  ::setenv("VELMORAN_PORT", std::to_string(port).c_str(), 1);
  common::VelmoranConfig config;
  config.port = port;
  config.token = "setup-test-admin-token-0123456789abcdef01";
  config.plugin_token = "setup-test-plugin-token-0123456789abcdef0";
  config.db_path = (platform::app_data_dir() / "velmoran.db").string();
  std::filesystem::create_directories(platform::app_data_dir());
  ASSERT_TRUE(common::write_velmoran_config(base::velmoran_config_path(), config));
}

}  // namespace testing_support
