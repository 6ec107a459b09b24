// The real start-up task behind the browser backend: it launches the real service and its
// "backend-ready" reaches the pages' event stream, which is open before the task starts.
#include <thread>

#include <gtest/gtest.h>

#include "app/app_handle.h"
#include "app/task_runtime.h"
#include "base/service/service_supervisor.h"
#include "common/velmoran_config.h"
#include "commands/startup/startup_task.h"
#include "support/http_client.h"
#include "support/supervision_fixture.h"
#include "webview/browser/browser_shell.h"

namespace {

using common::Json;

TEST(BackendReady, ReachesThePagesOnceTheRealServiceIsUp) {
  testing_support::TempHome home;
  // Start-up clears our user's listeners on the configured service port: never the default.
  common::VelmoranConfig config;
  config.port = testing_support::free_port();
  config.token = std::string(common::kVelmoranTokenLength, 'a');
  config.plugin_token = std::string(common::kVelmoranTokenLength, 'b');
  const auto dir = platform::app_data_dir();
  config.db_path = (dir / "velmoran.db").string();
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(common::write_velmoran_config(dir / "config.json", config));
  auto made = shell::make_browser_shell(shell::BrowserShellOptions{});
  ASSERT_TRUE(made) << made.error().message;
  auto& shell = **made;
  app::TaskRuntime runtime;
  app::App app(shell, runtime);
  shell::Hooks hooks;
  hooks.setup = [&] {
    runtime.spawn([&] {
      auto routines = commands::startup::real_startup_routines(app);
      // The watchdog would outlive this test.
      routines.spawn_velmoran_watchdog = [] {};
      commands::startup::run_startup_task(routines);
    });
  };
  shell.set_hooks(hooks);

  const auto host = "127.0.0.1:" + std::to_string(shell.port());
  const auto login = shell.login_url();
  const auto cookie = testing_support::sign_in(shell.port(), login);
  testing_support::SseReader page(
      shell.port(),
      testing_support::http_request("GET", "/__bridge/events?window=main", host, cookie));
  ASSERT_TRUE(page.read_until(": ok\n\n"));
  std::thread loop([&] { shell.run(); });

  const bool ready = page.read_until("\"event\":\"backend-ready\"", std::chrono::seconds(90));
  shell.exit(0);
  loop.join();
  (void)base::kill_service_child({});
  ASSERT_TRUE(ready) << page.seen();

  const auto& seen = page.seen();
  auto at = seen.rfind("data: ", seen.find("\"event\":\"backend-ready\""));
  auto frame = Json::parse(seen.substr(at + 6, seen.find("\n\n", at) - at - 6));
  const auto& payload = frame["payload"];
  EXPECT_EQ(payload["service_up"], true) << payload;
  // No agent platform is installed here, so no gateway can start.
  EXPECT_EQ(payload["gateway_up"], false);
  EXPECT_EQ(payload["plugin_hook_ok"], true) << "the shipped plugin was staged";
  EXPECT_TRUE(payload.contains("version_check"));
  // The service's own events came before, on the same stream.
  EXPECT_LT(seen.find("\"event\":\"service-status-changed\",\"payload\":true"), at);
}

}  // namespace
