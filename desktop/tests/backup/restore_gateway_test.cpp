// A System Backup restored while the gateway runs: the restore never takes the package's tokens
// (the agent may have written them) but makes fresh ones, and the plugin in the running gateway
// keeps the token it was started with, so the service would refuse every decision it asks for
// until the gateway starts again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/subsystem_ports.h"
#include "base/service/service_supervisor.h"
#include "base/supervision/gateway_state.h"
#include "commands/backup/backup_commands.h"
#include "commands/backup/identity_package.h"
#include "commands/gateway/gateway_lifecycle.h"
#include "common/velmoran_config.h"
#include "support/gateway_suite.h"

namespace {

namespace fs = std::filesystem;
using common::Json;

class RestoreGateway : public testing_support::GatewaySuite {
 protected:
  // The service as another machine's would be: the same files with its own plugin token.
  void give_service_plugin_token(const std::string& token) {
    ASSERT_TRUE(base::stop_service(app_));
    auto config = service_config();
    config.plugin_token = token;
    ASSERT_TRUE(common::write_velmoran_config(base::velmoran_config_path(), config));
    auto launched = base::launch_service(app_);
    ASSERT_TRUE(launched && *launched);
  }
  bool gateway_holds(pid_t pid, const std::string& token) {
    return environ_of(pid).find("DRAVIMOR_VELMORAN_TOKEN=" + token + '\0') != std::string::npos;
  }
};

TEST_F(RestoreGateway, ARunningGatewayIsRestartedOnTheFreshPluginToken) {
  struct Case {
    const char* name;
    bool other_machine;        // the running service's plugin token differs from the package's
    const char* restart_knob;  // set for the gateway started by the restore
    bool success;
    bool restarted;
  };
  const Case cases[] = {
      {"from another machine", true, nullptr, true, true},
      {"from this machine: the token is fresh all the same", false, nullptr, true, true},
      {"a restart that fails is reported", true, "DRAVIMOR_STUB_GATEWAY_FAIL", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exported = commands::backup::export_identity_package(
        home_->root() / "out" / std::to_string(n), "CONFIRM");
    ASSERT_TRUE(exported) << exported.error().message;
    const fs::path zip = (*exported)["path"].get<std::string>();
    const std::string packaged = service_config().plugin_token;
    if (c.other_machine)
      give_service_plugin_token("another-machines-plugin-token-" + std::to_string(n));
    ++n;
    auto started = commands::gateway::start_gateway(app_);
    ASSERT_TRUE(started && *started) << (started ? "" : started.error().message);
    const auto before = base::gateway_child_pid();
    ASSERT_TRUE(before);
    if (c.restart_knob) ::setenv(c.restart_knob, "3", 1);

    auto result = commands::backup::import_identity_package(
        zip, "replace", commands::backup::supervised_service(app_, app::backup_ports()));
    if (c.restart_knob) ::unsetenv(c.restart_knob);
    ASSERT_TRUE(result) << result.error().message;

    const std::string fresh = service_config().plugin_token;
    EXPECT_FALSE(fresh.empty());
    EXPECT_NE(fresh, packaged) << "a restore never installs the package's token";
    EXPECT_EQ((*result)["success"], c.success) << result->dump();
    EXPECT_EQ((*result)["gateway_restarted"], c.restarted) << result->dump();
    const auto now = base::gateway_child_pid();
    if (c.success) {
      // The gateway's plugin now sends the token the service holds.
      ASSERT_TRUE(now);
      EXPECT_TRUE(gateway_holds(*now, fresh));
      EXPECT_EQ(now != before, c.restarted);
    } else {
      const auto& errors = (*result)["errors"];
      ASSERT_FALSE(errors.empty());
      EXPECT_TRUE(errors.back().get<std::string>().starts_with(
          "Dravimor gateway: failed to restart with the restored service token: "))
          << errors.back();
      EXPECT_FALSE(now &&
                   gateway_holds(*now, "another-machines-plugin-token-" + std::to_string(n - 1)))
          << "the gateway goes on with the token the service no longer accepts";
    }
    commands::gateway::stop_gateway(app_);
  }
}

}  // namespace
