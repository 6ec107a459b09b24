// A suite against the real velmoran-service, the stand-in agent platform installed from its
// packed tarball with npm, and the real enforcement plugin staged into it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/app_handle.h"
#include "app/task_runtime.h"
#include "base/agent_platform/agent_platform.h"
#include "base/plugin/plugin_files.h"
#include "base/service/service_connection.h"
#include "base/service/service_supervisor.h"
#include "base/supervision/gateway_state.h"
#include "commands/gateway/gateway_lifecycle.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/velmoran_config.h"
#include "support/free_port.h"
#include "support/recording_shell.h"
#include "support/standin_install.h"
#include "support/supervision_fixture.h"
#include "support/temp_home.h"

namespace testing_support {

// Environment switches read by the gateway under test; SetUp and TearDown unset each one so a
// setting from one test never reaches the next.
inline constexpr const char* kGatewayKnobs[] = {
    "DRAVIMOR_STUB_NO_HEARTBEATS", "DRAVIMOR_STUB_GATEWAY_FAIL",
    "DRAVIMOR_STUB_GATEWAY_HANG",  "DRAVIMOR_STUB_GATEWAY_START_DELAY_MS",
    "DRAVIMOR_STUB_SKIP_PLUGINS",  "DRAVIMOR_STUB_GATEWAY_FAIL_LINE_BYTES"};

// One sandbox for the suite: installing the stand-in with npm is the slow part.
class GatewaySuite : public ::testing::Test {
 protected:
  // The home and the npm-installed CLI last for the whole suite; VELMORAN_PORT is set to a free
  // port before the service is first launched.
  static void SetUpTestSuite() {
    home_ = new TempHome();
    ::setenv("VELMORAN_PORT", std::to_string(free_port()).c_str(), 1);
    install_standin_cli(home_->root());
  }
  // Children are killed before the home they run in is deleted.
  static void TearDownTestSuite() {
    (void)base::kill_gateway_child({});
    (void)base::kill_service_child({});
    ::unsetenv("VELMORAN_PORT");
    delete home_;
  }

  // app_ is declared after shell_ and runtime_, so both exist when it is built.
  GatewaySuite() : app_(shell_, runtime_) {}

  void SetUp() override {
    for (const char* knob : kGatewayKnobs) ::unsetenv(knob);
    base::gateway_blocked().store(false);
    // The service is launched only when it is not already running, so one instance serves every
    // test in the suite.
    if (!base::service_running()) {
      auto launched = base::launch_service(app_);
      ASSERT_TRUE(launched && *launched);
    }
    write_agent_config();
    // Drops events emitted during setup so a test sees only its own.
    shell_.clear();
  }
  void TearDown() override {
    commands::gateway::stop_gateway(app_);
    for (const char* knob : kGatewayKnobs) ::unsetenv(knob);
  }

  // Token auth for the gateway, and the plugin loaded from the extension folder, enabled and
  // pointed at the service URL with failClosed set.
  static void write_agent_config() {
    auto url = base::load_velmoran_config().url;
    common::Json plugin = {{"endpoint", url}, {"failClosed", true}};
    common::Json config = {
        {"gateway",
         {{"auth", {{"mode", "token"}, {"token", "gateway-token-for-tests"}}},
          {"controlUi", {{"allowInsecureAuth", true}}}}},
        {"plugins",
         {{"allow", {"dravimor-velmoran"}},
          {"load", {{"paths", {base::plugin_extension_dir().string()}}}},
          {"entries", {{"dravimor-velmoran", {{"enabled", true}, {"config", plugin}}}}}}}};
    std::filesystem::create_directories(base::agent_home_dir());
    ASSERT_TRUE(common::write_file_atomic(base::agent_config_path(), config.dump(2)));
  }

  static common::VelmoranConfig service_config() {
    // Expects the service config file to exist and load; it is dereferenced unchecked.
    return *common::load_velmoran_config(base::velmoran_config_path());
  }

  // Returns the raw file, so entries stay as NUL-separated KEY=VALUE text.
  static std::string environ_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  inline static TempHome* home_ = nullptr;
  RecordingShell shell_;
  app::TaskRuntime runtime_;
  app::App app_;
};

}  // namespace testing_support
