// The kill switch as the gateway's start sees it, against the real service: in full agent mode
// (no plugin asks) a switch that is on, or cannot be read, keeps the gateway from starting.
#include <fstream>

#include "base/agent_platform/advanced_mode.h"
#include "commands/gateway/kill_switch_gate.h"
#include "security/service_fixture.h"

namespace {

void enter_full_mode() {
  std::filesystem::create_directories(base::advanced_mode_marker().parent_path());
  std::ofstream(base::advanced_mode_marker()) << "1";
}

class KillSwitchGate : public testing_support::RealServiceSuite {
 protected:
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove(base::advanced_mode_marker(), ec);
    (void)api("POST", "/api/killswitch", common::Json{{"enabled", false}});
  }
};

TEST_F(KillSwitchGate, OnlyFullModeWithTheSwitchOnRefuses) {
  struct Case {
    bool full;
    bool kill_switch;
    bool starts;
  };
  for (const Case c : {Case{false, false, true}, Case{false, true, true}, Case{true, false, true},
                       Case{true, true, false}}) {
    std::error_code ec;
    std::filesystem::remove(base::advanced_mode_marker(), ec);
    if (c.full) enter_full_mode();
    ASSERT_EQ(api("POST", "/api/killswitch", common::Json{{"enabled", c.kill_switch}}).status, 200);
    auto allowed = commands::gateway::kill_switch_allows_start();
    EXPECT_EQ(allowed.ok(), c.starts) << "full=" << c.full << " kill_switch=" << c.kill_switch;
    if (!allowed.ok()) {
      EXPECT_NE(allowed.error().message.find("kill switch is on"), std::string::npos);
    }
  }
}

TEST_F(KillSwitchGate, FullModeRefusesWhenTheSwitchCannotBeRead) {
  enter_full_mode();
  (void)base::kill_service_child({});
  auto allowed = commands::gateway::kill_switch_allows_start();
  ASSERT_FALSE(allowed.ok());
  EXPECT_NE(allowed.error().message.find("did not say"), std::string::npos);
}

}  // namespace
