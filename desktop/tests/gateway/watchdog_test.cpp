/*
 * These tests drive `watchdog_tick` one call at a time through a World that answers every
 * WatchdogPorts query from its own fields. The World records each action and each emitted event as
 * a string in `did`, in call order. The fixture's WatchdogState carries over from tick to tick, as
 * does the process-wide `gateway_blocked` flag, which SetUp and TearDown clear. A test therefore
 * sets the World, ticks, and compares the whole action sequence. For example, a dead hook emits
 * its state, then stops the gateway, then disables the scheduled task.
 */
#include "commands/gateway/watchdog.h"

#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "base/supervision/gateway_state.h"

namespace {

namespace gw = commands::gateway;
using common::Json;

// One tick's world, and everything the tick did, in order.
struct World {
  bool grace = false;
  bool service = true;
  bool gateway = false;
  // Heartbeat age in milliseconds; the rows use -1 and -2 for a missing heartbeat or an age that
  // cannot be had.
  std::int64_t age = 1000;
  // Gateway uptime in seconds, which the hook and HTTP thresholds are measured against.
  std::uint64_t uptime = 100;
  bool http = true;
  bool tcp = true;
  // The recovery test shows that only the exact, lower-case "controlled" lets the watchdog start a
  // gateway again.
  std::string mode = "controlled";
  bool full = false;
  bool sandbox_stale = false;
  std::optional<int> exited;  // taken by the next tick
  // Reason a restart is refused; unlike `exited`, it is returned on every tick until changed.
  std::optional<std::string> refused;
  std::vector<std::string> did;
  std::vector<base::GatewayExited> exits;
  std::vector<Json> states;

  // Every port captures `this`, so the World must outlive the returned ports and stay where it is
  // while they are used; `tick` builds them fresh for each call.
  gw::WatchdogPorts ports() {
    gw::WatchdogPorts p;
    p.in_startup_grace = [this] { return grace; };
    p.service_running = [this] { return service; };
    p.gateway_health_ok = [this] { return gateway; };
    p.hook_heartbeat_age = [this] { return age; };
    p.gateway_uptime = [this] { return uptime; };
    p.gateway_http_answers = [this] { return http; };
    p.gateway_tcp_accepts = [this] { return tcp; };
    p.orchestration_mode = [this] { return mode; };
    p.full_agent_mode = [this] { return full; };
    p.sandbox_out_of_date = [this] { return sandbox_stale; };
    p.stop_gateway = [this] { did.push_back("stop"); };
    p.start_gateway = [this] { did.push_back("start"); };
    p.pause_before_restart = [this] { did.push_back("pause"); };
    p.disable_gateway_scheduled_task = [this] { did.push_back("disable-task"); };
    // `std::exchange` hands over the pending exit and clears it, so each set exit is reported on
    // exactly one tick.
    p.take_exited_gateway = [this] { return std::exchange(exited, std::nullopt); };
    p.restart_refused = [this] { return refused; };
    p.back_off = [this](std::chrono::milliseconds d) {
      // The delay is logged in whole seconds: 2000 ms becomes "back-off 2s".
      did.push_back("back-off " + std::to_string(d.count() / 1000) + "s");
    };
    p.emit_exit = [this](const base::GatewayExited& event) {
      exits.push_back(event);
      did.push_back(event.restarting ? "exited, restarting" : "exited");
    };
    p.emit_state = [this](const base::VelmoranState& event) {
      const Json j = base::to_json(event);
      states.push_back(j);
      // Only the state name goes into `did`; the full JSON is kept in `states` for checks on its
      // fields.
      did.push_back(j["state"].get<std::string>());
    };
    return p;
  }
};

class WatchdogTest : public ::testing::Test {
 protected:
  // `gateway_blocked` is process-wide, so it is cleared on both sides of each test to keep a block
  // from reaching another test.
  void SetUp() override { base::gateway_blocked().store(false); }
  void TearDown() override { base::gateway_blocked().store(false); }

  // Clears what the last tick recorded, so the returned list, `w.states` and `w.exits` hold only
  // this tick. `state_` is not cleared: it is what links one tick to the next.
  std::vector<std::string> tick(World& w) {
    w.did.clear();
    w.states.clear();
    w.exits.clear();
    gw::watchdog_tick(state_, w.ports());
    return w.did;
  }

  gw::WatchdogState state_;
};

using Did = std::vector<std::string>;

// A tick during startup grace does nothing. The first tick after it announces readiness, and no
// later tick announces it again.
TEST_F(WatchdogTest, GraceAndFirstHealthyCheck) {
  World w;
  w.grace = true;
  EXPECT_EQ(tick(w), Did{});
  w.grace = false;
  EXPECT_EQ(tick(w), Did{"gateway_auto_start_ready"});
  EXPECT_EQ(tick(w), Did{}) << "announced once per process";
}

// Marking the first check done keeps the readiness announcement out of these rows.
TEST_F(WatchdogTest, HealthyServiceAndGatewayRows) {
  state_.first_check_done = true;
  struct Row {
    const char* name;
    std::int64_t age;
    std::uint64_t uptime;
    bool http;
    bool tcp;
    Did did;
  };
  const Did healthy{"velmoran_healthy_enforcement_active"};
  const Did dead{"hook_dead_gateway_stopped", "stop", "disable-task"};
  // The bounds: a missing heartbeat counts as a dead hook only beyond 30 s of uptime, and an age
  // of 30000 ms is still alive while 30001 is dead. At uptime 0 nothing is judged. An HTTP hang
  // restarts the gateway only beyond 60 s, and only while TCP still accepts.
  const Row rows[] = {
      {"hook alive", 1000, 100, true, true, healthy},
      {"no heartbeat, up 31 s", -1, 31, true, true, dead},
      {"no age available, up 31 s", -2, 31, true, true, dead},
      {"no heartbeat, up 30 s", -1, 30, true, true, healthy},
      {"age exactly 30000", 30000, 40, true, true, healthy},
      {"age 30001", 30001, 40, true, true, dead},
      {"never started (uptime 0)", -1, 0, false, true, healthy},
      {"HTTP hung at 60 s", 1000, 60, false, true, healthy},
      {"HTTP hung at 61 s, TCP alive", 1000, 61, false, true, Did{"stop", "pause", "start"}},
      {"HTTP hung at 61 s, TCP closed", 1000, 61, false, false, healthy},
  };
  for (const auto& row : rows) {
    // The block and the stopped flag survive across ticks, so each row starts without them.
    base::gateway_blocked().store(false);
    state_.stopped_by_watchdog = false;
    World w;
    w.gateway = true;
    w.age = row.age;
    w.uptime = row.uptime;
    w.http = row.http;
    w.tcp = row.tcp;
    EXPECT_EQ(tick(w), row.did) << row.name;
    // A dead hook must both block starts and mark the gateway as stopped by the watchdog; no other
    // row may do either.
    bool died = row.did == dead;
    EXPECT_EQ(base::gateway_blocked().load(), died) << row.name;
    EXPECT_EQ(state_.stopped_by_watchdog, died) << row.name;
    if (died) {
      EXPECT_EQ(w.states[0],
                (Json{{"state", "hook_dead_gateway_stopped"},
                      {"reason", "Plugin hook heartbeat missing — enforcement bypassed"},
                      {"heartbeat_age_ms", row.age},
                      {"gateway_uptime_secs", row.uptime}}))
          << row.name;
    }
  }
}

// The folders the agent may write changed: a healthy gateway restarts so its sandbox follows;
// a dead hook still stops it (enforcement first).
TEST_F(WatchdogTest, ChangedWritableFoldersRestartAHealthyGateway) {
  // A stale sandbox restarts a healthy gateway, but a dead hook's stop takes precedence over that
  // restart.
  state_.first_check_done = true;
  struct Row {
    const char* name;
    std::int64_t age;
    Did did;
  };
  const Row rows[] = {
      {"hook alive", 1000, Did{"gateway_restart_writable_folders", "stop", "pause", "start"}},
      {"hook dead", -1, Did{"hook_dead_gateway_stopped", "stop", "disable-task"}},
  };
  for (const auto& row : rows) {
    base::gateway_blocked().store(false);
    state_.stopped_by_watchdog = false;
    World w;
    w.gateway = true;
    w.sandbox_stale = true;
    w.age = row.age;
    EXPECT_EQ(tick(w), row.did) << row.name;
  }
}

// In full agent mode the plugin is off by the user's choice and sends no heartbeat: that is
// no dead hook. A hung gateway is still restarted.
TEST_F(WatchdogTest, FullAgentModeHasNoHookToJudge) {
  state_.first_check_done = true;
  struct Row {
    const char* name;
    std::int64_t age;
    std::uint64_t uptime;
    bool http;
    std::vector<std::string> did;
  };
  const Row rows[] = {
      {"no heartbeat, up 31 s", -1, 31, true, {"velmoran_healthy_enforcement_active"}},
      {"stale heartbeat, up 600 s", 90000, 600, true, {"velmoran_healthy_enforcement_active"}},
      {"HTTP hung at 61 s", -1, 61, false, {"stop", "pause", "start"}},
  };
  for (const auto& row : rows) {
    World w;
    w.full = true;
    w.gateway = true;
    w.age = row.age;
    w.uptime = row.uptime;
    w.http = row.http;
    EXPECT_EQ(tick(w), row.did) << row.name;
    EXPECT_FALSE(base::gateway_blocked().load()) << row.name;
    EXPECT_FALSE(state_.stopped_by_watchdog) << row.name;
  }
}

// Three failing ticks count the grace down 10, 5, 0 seconds. Only the third stops the gateway and
// disables its task, and every tick keeps starts blocked.
TEST_F(WatchdogTest, OutageWithGatewayUpStopsItOnceAfterThreeFailures) {
  state_.first_check_done = true;
  World w;
  w.service = false;
  w.gateway = true;
  std::vector<std::uint32_t> grace;
  for (int t = 1; t <= 3; ++t) {
    auto did = tick(w);
    EXPECT_TRUE(base::gateway_blocked().load());
    grace.push_back(w.states[0]["grace_remaining_secs"].get<std::uint32_t>());
    EXPECT_EQ(w.states[0]["consecutive_failures"], t);
    if (t < 3) {
      EXPECT_EQ(did, Did{"velmoran_unreachable_fail_closed"});
    }
  }
  EXPECT_EQ(grace, (std::vector<std::uint32_t>{10, 5, 0}));
  EXPECT_EQ(w.did, (Did{"velmoran_unreachable_fail_closed", "velmoran_down_gateway_stopped", "stop",
                        "disable-task"}));
  // Still failing and a gateway still answers: reported, never stopped a second time.
  EXPECT_EQ(tick(w), Did{"velmoran_unreachable_fail_closed"});
  EXPECT_EQ(w.states[0]["grace_remaining_secs"], 0);
  w.gateway = false;
  // With the gateway gone the state changes, but the failure count keeps growing: this is the
  // fifth failing tick.
  EXPECT_EQ(tick(w), Did{"supervisor_blocked_until_velmoran_healthy"});
  EXPECT_EQ(w.states[0], (Json{{"state", "supervisor_blocked_until_velmoran_healthy"},
                               {"consecutive_failures", 5}}));
  // Recovery: the block is lifted and, in controlled mode, the stopped gateway restarted.
  w.service = true;
  // Recovery resets the count to 0, lifts the block, clears the stopped flag and, in controlled
  // mode, starts the gateway again.
  EXPECT_EQ(tick(w), (Did{"velmoran_recovered_ready_to_start_gateway", "start"}));
  EXPECT_FALSE(base::gateway_blocked().load());
  EXPECT_EQ(state_.consecutive_failures, 0u);
  EXPECT_FALSE(state_.stopped_by_watchdog);
}

// `state_ = {}` gives each mode a fresh state; "" and "Controlled" do not match, so only the last
// mode restarts.
TEST_F(WatchdogTest, RecoveryRestartsOnlyInControlledMode) {
  for (const char* mode : {"manual", "", "Controlled", "controlled"}) {
    state_ = {};
    state_.first_check_done = true;
    state_.stopped_by_watchdog = true;
    base::gateway_blocked().store(true);
    World w;
    w.mode = mode;
    auto did = tick(w);
    Did want{"velmoran_recovered_ready_to_start_gateway"};
    if (std::string(mode) == "controlled") want.push_back("start");
    EXPECT_EQ(did, want) << "mode '" << mode << "'";
    EXPECT_FALSE(base::gateway_blocked().load());
  }
}

// Two failures stay under the three needed to stop, so on recovery the still-running gateway is
// reported healthy in the same tick.
TEST_F(WatchdogTest, ShortOutageKeepsTheGatewayAndABlockFromElsewhereIsLiftedWithoutStart) {
  state_.first_check_done = true;
  World w;
  w.gateway = true;
  w.service = false;
  tick(w);
  tick(w);
  w.service = true;
  auto did = tick(w);
  EXPECT_EQ(did, (Did{"velmoran_recovered_ready_to_start_gateway",
                      "velmoran_healthy_enforcement_active"}));
  // A failed canary blocks starts; the next healthy tick lifts it but starts nothing.
  base::gateway_blocked().store(true);
  w.gateway = false;
  EXPECT_EQ(tick(w), Did{"velmoran_recovered_ready_to_start_gateway"});
}

// With the first check never done and the service down from the start, every tick reports the
// block and counts one more failure; readiness is never announced.
TEST_F(WatchdogTest, ServiceDownFromTheStartNeverAnnouncesAutoStart) {
  World w;
  w.service = false;
  for (int t = 1; t <= 4; ++t) {
    EXPECT_EQ(tick(w), Did{"supervisor_blocked_until_velmoran_healthy"});
    EXPECT_EQ(w.states[0]["consecutive_failures"], t);
  }
}

// A gateway that ended on its own is told and started again, later each time; after three
// restarts it stays down with the reason. A minute of steady running forgives the past.
TEST_F(WatchdogTest, AGatewayThatEndsOnItsOwnIsRestartedWithBackOffThenLeftDown) {
  // The delays before restarts grow 2, 10 and 30 seconds; the fourth exit in a row is reported
  // without a restart. At 59 s of uptime the count is kept, and at 60 s it is forgiven, so the
  // next exit restarts after 2 s again.
  state_.first_check_done = true;
  World w;
  const std::vector<std::string> back_offs = {"back-off 2s", "back-off 10s", "back-off 30s"};
  for (const auto& back_off : back_offs) {
    w.exited = 137;
    EXPECT_EQ(tick(w), (Did{"exited, restarting", back_off, "start"}));
    EXPECT_EQ(w.exits.at(0).exit_code, 137);
  }
  w.exited = 137;
  EXPECT_EQ(tick(w), Did{"exited"});
  EXPECT_NE(w.exits.at(0).reason.find("4 times in a row"), std::string::npos)
      << w.exits.at(0).reason;
  // Nothing more ended: nothing more is done about it.
  w.gateway = true;
  w.uptime = 59;
  EXPECT_EQ(tick(w), Did{"velmoran_healthy_enforcement_active"});
  w.exited = 1;
  EXPECT_EQ(tick(w), Did{"exited"});
  w.uptime = 60;
  EXPECT_EQ(tick(w), Did{"velmoran_healthy_enforcement_active"});
  w.exited = 1;
  EXPECT_EQ(tick(w), (Did{"exited, restarting", "back-off 2s", "start"}));
}

// What the user or the app wants stopped stays stopped; the page is still told why.
TEST_F(WatchdogTest, AnEndedGatewayIsNotRestartedWhereAStartIsNotWanted) {
  struct Row {
    const char* name;
    std::string mode;
    bool service;
    bool blocked;
    std::optional<std::string> refused;
    std::string reason_has;
  };
  const Row rows[] = {
      {"manual mode", "manual", true, false, std::nullopt, "manual mode"},
      {"kill switch on", "controlled", true, false, "The kill switch is on", "kill switch"},
      {"service down", "controlled", false, false, std::nullopt, "not healthy"},
      {"starts blocked", "controlled", true, true, std::nullopt, "not healthy"},
  };
  for (const auto& row : rows) {
    // Each row starts from a fresh state and its own block setting; the exit must still be
    // reported, with a reason naming why no start was made.
    state_ = {};
    state_.first_check_done = true;
    base::gateway_blocked().store(row.blocked);
    World w;
    w.mode = row.mode;
    w.service = row.service;
    w.refused = row.refused;
    w.exited = 0;
    EXPECT_EQ(tick(w), Did{"exited"}) << row.name;
    ASSERT_EQ(w.exits.size(), 1u) << row.name;
    EXPECT_FALSE(w.exits[0].restarting) << row.name;
    EXPECT_NE(w.exits[0].reason.find(row.reason_has), std::string::npos)
        << row.name << ": " << w.exits[0].reason;
  }
}

}  // namespace
