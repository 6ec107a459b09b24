// The vault and advanced-mode commands as the front end calls them.
#include <gmock/gmock.h>

#include "app/app_handle.h"
#include "app/command_table.h"
#include "app/dispatcher.h"
#include "app/task_runtime.h"
#include "base/agent_platform/vault.h"
#include "sandbox.h"
#include "support/capture.h"
#include "webview/browser/browser_shell.h"

namespace base::testing {
namespace {

class Commands : public Sandbox {
 protected:
  // Members are built in declaration order, not in this list's order; shell_ is the second member
  // and runtime_ the first, so both exist before app_ takes them.
  Commands()
      : shell_(*shell::make_browser_shell({})),
        app_(*shell_, runtime_),
        table_(app::build_command_table()),
        dispatcher_(app_, table_) {}

  // Returns the command's (succeeded, value) pair; the expectation fails the test if the
  // dispatcher does not accept the call at all.
  std::pair<bool, Json> call(const std::string& name, Json args = Json::object()) {
    testing_support::Capture c;
    EXPECT_TRUE(dispatcher_.dispatch(c.call(name, std::move(args)))) << name;
    return c.wait();
  }

  // The declaration order matters: app_ needs runtime_ and shell_, and dispatcher_ needs app_ and
  // table_, so moving a member above what it uses leaves it reading an unbuilt object.
  app::TaskRuntime runtime_;
  std::unique_ptr<shell::BrowserShell> shell_;
  app::App app_;
  app::CommandTable table_;
  app::Dispatcher dispatcher_;
};

TEST_F(Commands, VaultCommandsNeverHandAPageTheStoredSecret) {
  EXPECT_EQ(call("list_vault_entries"), std::make_pair(true, Json::array()));
  EXPECT_EQ(
      call("save_vault_entry",
           {{"envVar", "OPENAI_API_KEY"}, {"value", "sk-live-1234567890"}, {"label", "OpenAI"}}),
      std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(call("save_vault_entry", {{"envVar", "SUPABASE_SESSION"}, {"value", "{\"a\":1}"}}),
            std::make_pair(true, Json(nullptr)));
  // A stored key comes back masked, keeping the first four and last four characters:
  // "sk-live-1234567890" becomes "sk-l...7890".
  EXPECT_EQ(call("get_vault_value", {{"envVar", "OPENAI_API_KEY"}}).second, "sk-l...7890");
  // The session entry comes back whole, unmasked.
  EXPECT_EQ(call("get_vault_value", {{"envVar", "SUPABASE_SESSION"}}).second, "{\"a\":1}");
  EXPECT_EQ(call("get_vault_value", {{"envVar", "NONE"}}).second, "");
  EXPECT_EQ(get_vault_value("OPENAI_API_KEY"), "sk-live-1234567890");  // native code only

  auto listed = call("list_vault_entries");
  ASSERT_TRUE(listed.first);
  // The listing shows only the key entry, with has_value and label but never the value, and leaves
  // out the session entry.
  EXPECT_EQ(common::to_compact(listed.second),
            R"([{"env_var":"OPENAI_API_KEY","has_value":true,"key":"OPENAI_API_KEY",)"
            R"("label":"OpenAI"}])");

  // A name on the reserved list is refused with an error, and nothing is stored.
  auto refused = call("save_vault_entry", {{"envVar", "NODE_OPTIONS"}, {"value", "x"}});
  EXPECT_FALSE(refused.first);
  EXPECT_THAT(refused.second.get<std::string>(), ::testing::HasSubstr("reserved"));

  EXPECT_EQ(call("delete_vault_entry", {{"envVar", "OPENAI_API_KEY"}}).first, true);
  EXPECT_EQ(call("list_vault_entries").second, Json::array());

  // An unreadable vault fails the listing with a message naming vault.json, not an empty list.
  spit(vault_path(), "{damaged");
  auto damaged = call("list_vault_entries");
  EXPECT_FALSE(damaged.first);
  EXPECT_THAT(damaged.second.get<std::string>(), ::testing::HasSubstr("vault.json is damaged"));
}

TEST_F(Commands, AdvancedModeMarker) {
  EXPECT_EQ(call("get_advanced_mode"), std::make_pair(true, Json(false)));
  // The command reads only the marker file under the app data folder; "1" there reads as on.
  spit(platform::app_data_dir() / "advanced_mode", "1");
  EXPECT_EQ(call("get_advanced_mode"), std::make_pair(true, Json(true)));
  // Without the expected argument, set_advanced_mode answers with an error.
  auto bad = call("set_advanced_mode", Json::object());
  EXPECT_FALSE(bad.first);
}

}  // namespace
}  // namespace base::testing
