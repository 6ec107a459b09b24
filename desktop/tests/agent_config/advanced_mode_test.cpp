/*
 * Checks set_advanced_mode against the agent config, the marker file and the hooks the caller
 * supplies. The fixture's hooks record each call by name in calls_, so a test can assert both
 * which steps ran and their order. Switching on writes the marker "1", disables the plugin entry
 * and calls the mode and restart hooks. Switching off re-enables the entry and then also runs
 * settle and verify. Each test resets calls_ before the next switch.
 */
#include "base/agent_platform/advanced_mode.h"

#include <gmock/gmock.h>

#include "sandbox.h"

namespace base::testing {
namespace {

class AdvancedMode : public Sandbox {
 protected:
  // Each hook records a tag in calls_; restart_gateway returns an error only while restart_fails_
  // is set, so a test can fail the restart midway.
  AdvancedModeHooks hooks() {
    AdvancedModeHooks h;
    h.set_service_mode = [this](const std::string& m) { calls_.push_back("mode:" + m); };
    h.restart_gateway = [this]() -> common::Status {
      calls_.push_back("restart");
      if (restart_fails_) return common::Error{"Gateway did not become healthy within 25 seconds."};
      return {};
    };
    h.verify_enforcement = [this] {
      calls_.push_back("verify");
      return Json{{"active", true}};
    };
    h.settle = [this] { calls_.push_back("settle"); };
    return h;
  }
  std::vector<std::string> calls_;
  bool restart_fails_ = false;
};

TEST_F(AdvancedMode, SwitchOnAndBack) {
  write_config(
      Json::parse(R"({"b": 1, "plugins": {"entries": {"dravimor-velmoran": {"enabled": true}}}})"));
  EXPECT_FALSE(advanced_mode_enabled());
  ASSERT_TRUE(set_advanced_mode(true, hooks()));
  EXPECT_TRUE(advanced_mode_enabled());
  EXPECT_EQ(slurp(advanced_mode_marker()), "1");
  EXPECT_EQ(config()["plugins"]["entries"]["dravimor-velmoran"]["enabled"], false);
  // Switching on sets the service mode before the restart and never reaches settle or verify.
  EXPECT_THAT(calls_, ::testing::ElementsAre("mode:full_dravimor", "restart"));

  calls_.clear();
  ASSERT_TRUE(set_advanced_mode(false, hooks()));
  EXPECT_FALSE(advanced_mode_enabled());
  EXPECT_EQ(config()["plugins"]["entries"]["dravimor-velmoran"]["enabled"], true);
  EXPECT_THAT(calls_, ::testing::ElementsAre("mode:velmoran", "restart", "settle", "verify"));
  // Off again without a marker still succeeds.
  EXPECT_TRUE(set_advanced_mode(false, hooks()));
}

TEST_F(AdvancedMode, FailuresAndUntouchableFiles) {
  // An unparsable config must come through byte for byte, even though the switch goes on.
  spit(agent_config_path(), "{not json");
  restart_fails_ = true;
  auto failed = set_advanced_mode(true, hooks());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Gateway did not become healthy within 25 seconds.");
  // The marker is written before the restart, so a failed restart leaves advanced mode on.
  EXPECT_TRUE(advanced_mode_enabled());  // the switch is not undone
  EXPECT_EQ(slurp(agent_config_path()), "{not json");

  // No entry: the file is rewritten sorted, nothing added.
  write_config(Json::parse(R"({"b": 1, "a": 2})"));
  // Overwriting with the raw, unsorted text makes the sorted, indented rewrite below observable.
  spit(agent_config_path(), R"({"b": 1, "a": 2})");
  restart_fails_ = false;
  ASSERT_TRUE(set_advanced_mode(true, hooks()));
  EXPECT_EQ(slurp(agent_config_path()), "{\n  \"a\": 2,\n  \"b\": 1\n}");

  // The data folder cannot hold the marker: nothing else happens.
  fs::remove(advanced_mode_marker());
  calls_.clear();
  fs::remove_all(platform::app_data_dir());
  // A plain file where the data folder should be makes creating the marker fail before any hook
  // runs.
  spit(platform::app_data_dir(), "file in the folder's place");
  auto marker = set_advanced_mode(true, hooks());
  ASSERT_FALSE(marker);
  EXPECT_THAT(common::chained_text(marker.error()),
              ::testing::StartsWith("Failed to create marker: "));
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace base::testing
