/*
 * Tests the hidden-prompt watch in two parts. First, a table checks announces_pending_prompt on
 * single event-stream lines: only a data line whose JSON object has type prompt_pending counts.
 * Then the fixture launches the service on a free port in a temporary home and adds a prompt rule.
 * Agent threads ask for authorization until OverlayShell records the prompt-overlay window, which
 * must appear only once the watch is set active.
 */
#include "app/hidden_prompt_watch.h"

#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/service/service_connection.h"
#include "base/service/service_supervisor.h"
#include "commands/overlays/overlay_commands.h"
#include "support/supervision_fixture.h"

namespace {

using common::Json;

TEST(AnnouncesPendingPrompt, EventLines) {
  struct Case {
    const char* line;
    bool pending;
  };
  // The non-matching cases include another type, an event field instead of data, an unclosed
  // object, a JSON array and a comment line; data without a space still matches.
  const Case cases[] = {
      {R"(data: {"type":"prompt_pending","prompt_id":"p1"})", true},
      {R"(data:{"type":"prompt_pending"})", true},
      {R"(data: {"type":"prompt_decided","prompt_id":"p1"})", false},
      {R"(event: {"type":"prompt_pending"})", false},
      {R"(data: {"type":"prompt_pending")", false},
      {R"(data: ["prompt_pending"])", false},
      {": keep-alive", false},
  };
  for (const auto& c : cases) EXPECT_EQ(app::announces_pending_prompt(c.line), c.pending) << c.line;
}

// The windows the watch asks for.
class OverlayShell : public testing_support::RecordingShell {
 public:
  // Records the label instead of opening a window. The lock is shared with has_window, which the
  // test polls while other threads run.
  common::Status create_window(const desktop_ui::WindowConfig& config,
                               std::optional<shell::Position>) override {
    std::lock_guard lock(mutex_);
    created_.emplace_back(config.label);
    return {};
  }
  bool has_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return std::find(created_.begin(), created_.end(), label) != created_.end();
  }
  bool overlay_created() { return has_window(commands::overlays::kPromptOverlay); }

 private:
  std::mutex mutex_;
  std::vector<std::string> created_;
};

class HiddenPromptWatchTest : public ::testing::Test {
 protected:
  // Points the service at a free port before the test launches it; the destructor unsets the
  // variable so later tests do not inherit it.
  HiddenPromptWatchTest() : app_(shell_, runtime_) {
    ::setenv("VELMORAN_PORT", std::to_string(testing_support::free_port()).c_str(), 1);
  }
  ~HiddenPromptWatchTest() override { ::unsetenv("VELMORAN_PORT"); }

  common::HttpResponse call(const std::string& method, const std::string& path,
                            const std::string& token, const Json& body) {
    // Sends to the URL from the loaded config with the given bearer token. The 30-second limit
    // bounds authorize calls, which wait for an answer.
    return base::http_client().send(
        {method,
         base::load_velmoran_config().url + path,
         {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
         body.dump(),
         std::chrono::seconds(30)});
  }

  testing_support::TempHome home_;
  OverlayShell shell_;
  app::TaskRuntime runtime_;
  app::App app_;
};

// With the main page given back, the agent's next prompt opens the approval overlay from the
// service's own event stream; once the page is back, the watch leaves that to it.
TEST_F(HiddenPromptWatchTest, PromptOpensTheOverlayOnlyWhileActive) {
  auto launched = base::launch_service(app_);
  ASSERT_TRUE(launched) << launched.error().message;
  const std::string admin = base::load_velmoran_config().token;
  std::ifstream file(base::velmoran_config_path());
  // The plugin token is read from the config file itself, while the admin token comes from
  // load_velmoran_config.
  const std::string plugin = Json::parse(file).value("plugin_token", std::string());
  ASSERT_FALSE(plugin.empty());
  // A rule with effect prompt for exec actions, so each authorize call below raises a prompt.
  // Status 201 means the rule was created.
  ASSERT_EQ(call("POST", "/api/rules", admin,
                 {{"effect", "prompt"}, {"action_type", "exec"}, {"precedence", 900}})
                .status,
            201);

  std::vector<std::thread> agents;
  // Each run waits for an answer; a prompt raised before the stream was followed goes
  // unseen, so the agent asks again until the overlay came.
  const auto ask_until_overlay = [&](int most) {
    for (int i = 0; i < most && !shell_.overlay_created(); ++i) {
      // Each agent gets its own thread because its authorize call blocks until the prompt is
      // answered or the service stops.
      agents.emplace_back([&, i] {
        call("POST", "/api/authorize", plugin,
             {{"action_type", "exec"},
              {"tool_name", "exec"},
              {"params", {{"command", "touch marker-" + std::to_string(i)}}}});
      });
      // Polls up to 20 times 50 ms, one second per attempt, before asking again.
      for (int k = 0; k < 20 && !shell_.overlay_created(); ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  };

  {
    app::HiddenPromptWatch watch(app_);
    // Three tries while the watch is inactive; the overlay must stay closed.
    ask_until_overlay(3);
    EXPECT_FALSE(shell_.overlay_created()) << "the page watches while it is there";

    watch.set_active(true);
    // Up to 30 tries once active, since prompts raised before the watch followed the stream go
    // unseen.
    ask_until_overlay(30);
    EXPECT_TRUE(shell_.overlay_created());
    watch.set_active(false);
  }
  // The waiting runs end with the service.
  EXPECT_TRUE(base::stop_service(app_));
  // Joined only after the service stops, because the blocked authorize calls return once it is
  // gone.
  for (auto& t : agents) t.join();
}

}  // namespace
