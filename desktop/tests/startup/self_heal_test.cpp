// The version check's decisions with faked routines, then a real replacement: a stand-in
// service of an older release on the port is swapped for the real service while the watchdog
// keeps ticking.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/service/service_connection.h"
#include "base/service/service_supervisor.h"
#include "base/supervision/gateway_state.h"
#include "commands/gateway/watchdog.h"
#include "commands/setup/version_check.h"
#include "commands/startup/self_heal.h"
#include "common/fs.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "support/supervision_fixture.h"

namespace {

namespace su = commands::startup;
namespace gw = commands::gateway;
using common::Json;
using testing_support::LogCapture;

// Builds a fake version report. Status is "fail" only when stale is true, and stale_process is set
// only when stale is given, so report(std::nullopt) has no stale_process key. For example,
// report(true) gives status fail, app 0.1.349, service 0.1.300 and stale_process true.
Json report(std::optional<bool> stale, const char* service = "0.1.300") {
  Json r = {{"status", stale.value_or(false) ? "fail" : "pass"},
            {"velmoran_app_version", "0.1.349"},
            {"velmoran_service_version", service}};
  if (stale) r["stale_process"] = *stale;
  return r;
}

// Each case scripts the routines: whether the program file exists, what launch returns, what the
// compatibility check says, and the report read after the restart. The test then checks the one
// event sent and its payload.
TEST(SelfHealDecisions, EachOutcomeSendsItsEvent) {
  struct Case {
    const char* name;
    bool program_exists;
    common::Result<bool> launched;
    common::Status compatible;
    Json second;
    const char* event;
    Json payload;  // null: the second report
  };
  // The first report is stale, so every case takes the self-heal path. Where healing does not
  // complete, the expected payload embeds this report under details.
  const Json first = report(true);
  const std::vector<Case> cases = {
      {"sidecar missing",
       false,
       true,
       {},
       report(false),
       "version-mismatch",
       Json{{"healed", false}, {"reason", "sidecar_not_found"}, {"details", first}}},
      {"launch error",
       true,
       common::Error{"Failed to launch velmoran-service: gone"},
       {},
       report(false),
       "version-mismatch",
       Json{{"healed", false},
            {"reason", "self_heal_error"},
            {"error", "Failed to restart service: Failed to launch velmoran-service: gone"},
            {"details", first}}},
      {"never healthy",
       true,
       false,
       {},
       report(false),
       "version-mismatch",
       Json{{"healed", false},
            {"reason", "self_heal_error"},
            {"error", "Service restarted but not healthy after 20s"},
            {"details", first}}},
      {"still incompatible", true, true, common::Error{"App version differs"}, report(false),
       "version-mismatch",
       Json{{"healed", false},
            {"reason", "self_heal_error"},
            {"error", "Service restarted but still incompatible: App version differs"},
            {"details", first}}},
      {"replaced but still stale",
       true,
       true,
       {},
       report(true, "0.1.301"),
       "version-mismatch",
       Json{{"healed", false},
            {"reason", "self_heal_failed"},
            {"details", report(true, "0.1.301")}}},
      {"replaced", true, true, {}, report(false, "0.1.349"), "version-healed", nullptr},
  };
  testing_support::TempHome home;
  auto program = home.root() / "velmoran-service";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The program file is removed and written again for each case, so "sidecar missing" finds no
    // file while the other cases find a script.
    std::filesystem::remove(program);
    if (c.program_exists) (void)common::write_file_atomic(program, "#!/bin/sh\n");
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, Json>> events;
    int reports = 0;
    su::SelfHealRoutines r;
    // The first call returns the stale first report, and every later call returns the case's
    // second report.
    r.version_consistency_check = [&] { return reports++ == 0 ? first : c.second; };
    r.service_program = [&] { return program; };
    r.stop_service = [&] { calls.emplace_back("stop"); };
    r.free_service_port = [&] { calls.emplace_back("free"); };
    r.launch_service = [&] {
      calls.emplace_back("launch");
      return c.launched;
    };
    r.verify_service_compatibility = [&] { return c.compatible; };
    r.set_velmoran_mode = [&](const std::string& m) { calls.push_back("mode " + m); };
    r.sync_gateway_auth_token = [&] { calls.emplace_back("sync"); };
    // The duration is recorded in milliseconds, so "pause 500" in the call list pins a 500 ms
    // wait.
    r.pause = [&](base::Millis d) { calls.push_back("pause " + std::to_string(d.count())); };
    r.emit = [&](std::string_view e, const Json& p) { events.emplace_back(std::string(e), p); };

    // The first report comes back whatever the outcome, never the one read after the restart.
    EXPECT_EQ(su::version_check_and_self_heal(r), first) << "the first report, always";
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, c.event);
    // A null payload marks the healed case, whose event carries the second report itself.
    EXPECT_EQ(events[0].second, c.payload.is_null() ? c.second : c.payload);
    if (!c.program_exists) {
      EXPECT_TRUE(calls.empty()) << "nothing is stopped without a program to start";
    } else {
      // With a program present, the first four calls must be stop, free port, pause 500 ms and
      // launch, in that order. Later calls differ by case and are not checked here.
      EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
                (std::vector<std::string>{"stop", "free", "pause 500", "launch"}));
    }
    // Only the healed case ends by syncing the gateway auth token.
    if (c.payload.is_null()) {
      EXPECT_EQ(calls.back(), "sync");
    }
  }
}

// The port decides which process is killed as an orphan: a bad one must never wrap around.
TEST(SelfHealDecisions, ServicePortFallsBackOnAnythingButAPort) {
  // A missing, zero, out-of-range or non-numeric port gives 7523. For example, 70000 cut to 16
  // bits would be 4464, and the test requires 7523 instead.
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"http://127.0.0.1:7600", 7600},
      {"http://127.0.0.1", 7523},
      {"", 7523},
      {"http://127.0.0.1:0", 7523},
      {"http://127.0.0.1:70000", 7523},
      {"http://127.0.0.1:x", 7523},
  };
  for (const auto& [url, port] : cases) EXPECT_EQ(su::service_port_of(url), port) << url;
}

TEST(SelfHealDecisions, ANotStaleReportOnlyLogs) {
  LogCapture log("dravimor_velmoran_app_lib");
  // None of these three reports counts as stale: one has no stale_process key, one holds the
  // string "true" rather than a boolean, and one is null. Each must come back unchanged with no
  // event.
  for (const Json& r : {report(std::nullopt), Json{{"stale_process", "true"}}, Json(nullptr)}) {
    bool emitted = false;
    su::SelfHealRoutines routines;
    routines.version_consistency_check = [&] { return r; };
    routines.emit = [&](std::string_view, const Json&) { emitted = true; };
    EXPECT_EQ(su::version_check_and_self_heal(routines), r);
    EXPECT_FALSE(emitted);
  }
  // The log line is built from status and both versions, falling back to "unknown" and "?" when
  // those fields are absent.
  EXPECT_TRUE(log.has("info: Startup version check: pass (app=0.1.349, service=0.1.300)"));
  EXPECT_TRUE(log.has("info: Startup version check: unknown (app=?, service=?)"));
}

class SelfHealReal : public testing_support::SupervisionTest {
 protected:
  // Runs the real version check against whatever process listens on the fixture's service port.
  static Json version_report() { return commands::setup::version_consistency_check(); }
};

TEST_F(SelfHealReal, AnOlderServiceIsReplacedAndTheWatchdogStaysOutOfTheWay) {
  // The older release's configuration, which the new service takes over.
  auto data = platform::app_data_dir();
  std::filesystem::create_directories(data);
  // The config points at service_port_, so the real service later binds the same port the older
  // process holds.
  ASSERT_TRUE(common::write_file_atomic(data / "config.json",
                                        Json{{"port", service_port_},
                                             {"token", "old-admin-token-0123456789abcdef01234567"},
                                             {"db_path", (data / "velmoran.db").string()}}
                                            .dump()));
  // Answers every request with JSON claiming service version 0.1.300 and api_version 1, on the
  // port given as the script's first argument.
  const std::string script =
      "require('http').createServer((q, s) => { s.setHeader('content-type', "
      "'application/json'); s.end(JSON.stringify({ok: true, service: 'dravimor-velmoran', "
      "version: '0.1.300', api_version: 1})); }).listen(+process.argv[1], '127.0.0.1');";
  platform::SpawnOptions options;
  options.null_stdin = true;
  auto old =
      platform::ChildProcess::spawn({"node", "-e", script, std::to_string(service_port_)}, options);
  ASSERT_TRUE(old) << old.error().message;
  // Polls up to 100 times at 50 ms, about 5 s, until the check sees the older process as stale,
  // that is, until node is listening.
  for (int i = 0; i < 100 && !version_report()["stale_process"].get<bool>(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(version_report()["velmoran_service_version"], "0.1.300");

  // The watchdog ticks all along, outside its start-up grace, with a gateway that is down.
  base::gateway_blocked().store(false);
  std::atomic<bool> stop{false};
  std::atomic<bool> saw_hold{false};
  auto ports = gw::real_watchdog_ports(app_);
  // Only the service side stays real. The watchdog is never in grace, gateway health always fails,
  // and gateway start, stop and state emission do nothing.
  ports.in_startup_grace = [] { return false; };
  ports.gateway_health_ok = [] { return false; };
  ports.stop_gateway = [] {};
  ports.start_gateway = [] {};
  ports.disable_gateway_scheduled_task = [] {};
  ports.emit_state = [](const base::VelmoranState&) {};
  std::thread watchdog([&] {
    gw::WatchdogState state;
    while (!stop) {
      // Records whether the watchdog was held off at any moment while the replacement ran.
      if (gw::watchdog_on_hold()) saw_hold = true;
      gw::watchdog_tick(state, ports);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  // The same real report used above feeds the self-heal routines.
  auto routines = su::real_self_heal_routines(app_, [] { return version_report(); });
  auto first = su::version_check_and_self_heal(routines);
  // The watchdog stops only after self-heal returns, so it ticked through the whole replacement.
  stop = true;
  watchdog.join();

  EXPECT_EQ(first["velmoran_service_version"], "0.1.300");
  // The healed event must carry the new version and a false stale flag, and it should already have
  // been sent, hence the one-second wait.
  EXPECT_TRUE(shell_.wait_for(
      "version-healed",
      [](const Json& p) {
        return p.value("velmoran_service_version", "") == "0.1.349" && p["stale_process"] == false;
      },
      std::chrono::seconds(1)));
  EXPECT_TRUE(base::service_running());
  // The older node process must have exited, which shows the replacement ended it instead of
  // running beside it.
  EXPECT_TRUE(old->wait_for(std::chrono::seconds(5)).has_value()) << "the old service was ended";
  EXPECT_TRUE(saw_hold);
  // The older release cannot prove the admin token: until it is replaced it counts as an outage
  // and the gateway may be blocked. The new service proves itself, and the next tick lifts it.
  gw::WatchdogState after;
  // A fresh state marked past its first check is ticked once against the new service. It must
  // leave gateway_blocked false, although gateway health is still stubbed to fail.
  after.first_check_done = true;
  gw::watchdog_tick(after, ports);
  EXPECT_FALSE(base::gateway_blocked()) << "the replaced service is healthy to the watchdog";
  (void)base::kill_service_child({});
}

}  // namespace
