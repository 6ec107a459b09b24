// The security commands as the front end reaches them: by name, with a JSON object of arguments.
#include "app/command_table.h"
#include "app/subsystem_ports.h"
#include "commands/security/security_commands.h"
#include "security/service_fixture.h"
#include "support/capture.h"

namespace {

using common::Json;
using testing_support::Capture;

// Fixture over RealServiceSuite that fills its own command table with the security commands at
// construction, so every test body sees the same registered set.
class SecurityCommandsTest : public testing_support::RealServiceSuite {
 protected:
  SecurityCommandsTest() { commands::register_security_commands(table_, app::security_ports()); }

  // Looks the command up by name, runs it with a reply channel built by Capture, and blocks on
  // wait() for the (success, payload) pair; a missing name fails the test and yields {false,
  // nullptr}.
  std::pair<bool, Json> call(const std::string& name, const Json& args) {
    Capture c;
    const auto* command = table_.find(name);
    EXPECT_NE(command, nullptr) << name;
    // Returning early keeps a null command from being dereferenced; the caller then sees a failed
    // reply.
    if (!command) return {false, nullptr};
    // Every security command must be declared asynchronous; the reply arrives through the Capture
    // channel, not as a return value.
    EXPECT_EQ(command->exec, app::Exec::Async) << name;
    command->run(app_, c.call(name, args));
    return c.wait();
  }

  app::CommandTable table_;
};

TEST_F(SecurityCommandsTest, NamesArgumentsAndReplies) {
  for (const char* name : {"apply_fresh_install_defaults", "check_stale_rules", "remap_stale_rules",
                           "reset_to_defaults", "system_health_check", "repair_system_component",
                           "run_security_fix", "run_security_audit"}) {
    EXPECT_NE(table_.find(name), nullptr) << name;
  }
  // The count pins the table to exactly these eight names, so any extra registration fails here as
  // well.
  EXPECT_EQ(table_.size(), 8u);

  // An empty object has no `component`, so argument decoding rejects it before the command runs;
  // only the start of the message is fixed.
  auto missing = call("repair_system_component", Json::object());
  EXPECT_FALSE(missing.first);
  EXPECT_TRUE(missing.second.get<std::string>().starts_with(
      "invalid args `component` for command `repair_system_component`"));
  // provider_config is a checklist key but not a repairable component, so it is refused as
  // unknown.
  EXPECT_EQ(call("repair_system_component", {{"component", "provider_config"}}),
            (std::pair<bool, Json>{false, "Unknown component: provider_config"}));
  EXPECT_EQ(call("repair_system_component", {{"component", "vault_access"}}),
            (std::pair<bool, Json>{
                true, Json{{"message", "Vault directory accessible"}, {"repaired", true}}}));

  auto stale = call("check_stale_rules", Json::object());
  ASSERT_TRUE(stale.first) << stale.second.dump();
  EXPECT_EQ(stale.second["has_stale"], false);
  auto health = call("system_health_check", Json::object());
  ASSERT_TRUE(health.first);
  EXPECT_EQ(health.second["service_running"], true);
  // Nothing in this fixture turns on full mode, so the command replies with the mode message
  // instead of a report.
  auto fix = call("run_security_fix", Json::object());
  EXPECT_EQ(fix, (std::pair<bool, Json>{false,
                                        "Security Fix is only available in Full Dravimor mode. "
                                        "Switch modes from the Dashboard first."}));
}

}  // namespace
