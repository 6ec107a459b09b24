/*
 * Tests the supervisor that launches, checks and stops the local service, using the
 * SupervisionTest fixture's app_, shell_ event recorder and service_port_. Each test drives the
 * supervisor through its public calls, then checks what it emitted to the shell: state events with
 * their payloads, and service-status-changed with a boolean. Foreign services and impostors are
 * simulated with FakeHttp, either on the configured port or on the service's own port. The checks
 * show that such a service is never counted as running, never receives the token, and cannot lift
 * the watchdog's block on the gateway.
 */
#include "base/service/service_supervisor.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/service/service_connection.h"
#include "base/supervision/gateway_state.h"
#include "commands/gateway/gateway_lifecycle.h"
#include "commands/gateway/watchdog.h"
#include "common/health_proof.h"
#include "support/supervision_fixture.h"

namespace {

using common::Json;
using testing_support::FakeHttp;
using testing_support::state_is;

// Adds nothing to SupervisionTest, so the tests below share that fixture's setup and teardown.
class ServiceSupervisorTest : public testing_support::SupervisionTest {};

// The order matters: launch, compatibility check, ensure, a second launch, then two stops. The
// second stop finds nothing running, returns false and emits no event.
TEST_F(ServiceSupervisorTest, LaunchProbeCompatibilityAndStop) {
  EXPECT_FALSE(base::service_running());
  auto launched = base::launch_service(app_);
  ASSERT_TRUE(launched) << launched.error().message;
  EXPECT_TRUE(*launched);
  EXPECT_TRUE(base::service_running());
  // A launch goes from pending to healthy with enforcement active, and the config then points at
  // the port the fixture gave the service.
  EXPECT_TRUE(shell_.saw("velmoran-state", Json{{"state", "velmoran_pending"}}));
  EXPECT_TRUE(shell_.saw("service-status-changed", true));
  EXPECT_TRUE(shell_.saw("velmoran-state", Json{{"state", "velmoran_healthy_enforcement_active"}}));
  EXPECT_EQ(base::load_velmoran_config().url, "http://127.0.0.1:" + std::to_string(service_port_));

  ASSERT_TRUE(base::verify_service_compatibility(app_));
  EXPECT_TRUE(shell_.saw("velmoran-state", Json{{"state", "service_compatible"},
                                                {"app_version", "0.1.349"},
                                                {"service_version", "0.1.349"},
                                                {"api_version", 1}}));
  // Clearing the recorder lets the next checks see only what ensure_service_running emitted.
  shell_.clear();
  ASSERT_TRUE(base::ensure_service_running(app_));
  EXPECT_TRUE(shell_.saw("service-status-changed", true));
  EXPECT_FALSE(shell_.saw("velmoran-state", Json{{"state", "velmoran_pending"}}))
      << "a healthy service is not launched again";

  // Launching again replaces the tracked child instead of orphaning it.
  ASSERT_TRUE(base::launch_service(app_));
  EXPECT_TRUE(base::service_running());

  shell_.clear();
  EXPECT_TRUE(base::stop_service(app_));
  EXPECT_FALSE(base::service_running()) << "the port is free once stop_service returns";
  EXPECT_TRUE(shell_.saw("service-status-changed", false));
  shell_.clear();
  EXPECT_FALSE(base::stop_service(app_));
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(ServiceSupervisorTest, ForeignServiceOnThePortIsNotOurs) {
  // A /health reply with another service name makes ensure failing with "not the ... service" the
  // only outcome; no pending state means no launch was tried.
  FakeHttp foreign([](const std::string&, const std::string&) -> FakeHttp::Reply {
    return {200, R"({"ok":true,"service":"someone-else","api_version":1})"};
  });
  write_service_config(foreign.port(), "tok");
  EXPECT_FALSE(base::service_running());
  auto ensured = base::ensure_service_running(app_);
  ASSERT_FALSE(ensured);
  EXPECT_NE(ensured.error().message.find("not the Velmoran service"), std::string::npos);
  EXPECT_FALSE(shell_.saw("velmoran-state", Json{{"state", "velmoran_pending"}}));
}

// After the service is gone, something else takes its port and answers /health with our
// name, a decision key of its own and a proof keyed by a guessed token, and fresh heartbeats.
// It cannot prove the admin token: every probe counts the service as down, the watchdog keeps
// the gateway blocked and stops it, the plugin keeps the key our service proved, and the
// impostor never sees the token.
TEST_F(ServiceSupervisorTest, ImpostorOnTheServicePortIsAServiceThatIsDown) {
  // Launching first proves a real decision key and puts the real token in the config; both are
  // kept for the checks once the impostor holds the port.
  ASSERT_TRUE(base::launch_service(app_));
  ASSERT_TRUE(base::service_running());
  const std::string real_key = base::proven_decision_key();
  ASSERT_FALSE(real_key.empty());
  const std::string token = base::load_velmoran_config().token;
  ASSERT_TRUE(base::stop_service(app_));

  // The impostor binds service_port_, the port the stopped service used. It answers /health with
  // our name, a decision key of its own and a proof keyed by "guessed", returns fresh heartbeats,
  // and allows everything else.
  FakeHttp impostor(
      [](const std::string&, const std::string& target) -> FakeHttp::Reply {
        if (target.starts_with("/health")) {
          const auto at = target.find("nonce=");
          const std::string nonce = at == std::string::npos ? "" : target.substr(at + 6);
          Json body{{"ok", true},
                    {"service", "dravimor-velmoran"},
                    {"api_version", 1},
                    {"version", "0.1.349"},
                    {"decision_key", "SU1QT1NUT1JLRVlJTVBPU1RPUktFWUlNUE9TVE9SS0U="}};
          body["proof"] =
              common::health_proof("guessed", nonce, body["decision_key"].get<std::string>());
          return {200, body.dump()};
        }
        if (target.starts_with("/api/hook_heartbeat")) return {200, R"({"age_ms":10})"};
        return {200, R"({"decision":"allow"})"};
      },
      false, service_port_);

  EXPECT_FALSE(base::service_running());
  EXPECT_EQ(base::hook_heartbeat_age(), -2) << "a heartbeat from the impostor is no heartbeat";
  // The environment built for the plugin must still carry the key our service proved, not the
  // impostor's.
  auto env = commands::gateway::gateway_environment(base::load_velmoran_config().url, "plugin",
                                                    "127.0.0.1", {});
  std::string key;
  for (const auto& [name, value] : env) {
    if (name == "DRAVIMOR_VELMORAN_DECISION_KEY") key = value;
  }
  EXPECT_EQ(key, real_key);

  // Starting unblocked lets the test see that the watchdog itself sets the block.
  base::gateway_blocked().store(false);
  commands::gateway::WatchdogState state;
  state.first_check_done = true;
  std::vector<std::string> did;
  commands::gateway::WatchdogPorts ports;
  // Every port reports a healthy gateway except service_running and hook_heartbeat_age, which call
  // the real functions, so only the impostor's failed proof can trip the watchdog.
  ports.in_startup_grace = [] { return false; };
  ports.service_running = [] { return base::service_running(); };
  ports.gateway_health_ok = [] { return true; };
  ports.hook_heartbeat_age = [] { return base::hook_heartbeat_age(); };
  ports.gateway_uptime = [] { return std::uint64_t{100}; };
  ports.gateway_http_answers = [] { return true; };
  ports.gateway_tcp_accepts = [] { return true; };
  ports.orchestration_mode = [] { return std::string("controlled"); };
  ports.full_agent_mode = [] { return false; };
  ports.stop_gateway = [&] { did.push_back("stop"); };
  ports.start_gateway = [&] { did.push_back("start"); };
  ports.pause_before_restart = [] {};
  ports.disable_gateway_scheduled_task = [] {};
  ports.emit_state = [&](const base::VelmoranState& e) {
    did.push_back(base::to_json(e)["state"].get<std::string>());
  };
  // After max_failures ticks with the service down, the gateway must be blocked and the last
  // action a stop, with no healthy state and no start at any point.
  for (std::uint32_t t = 0; t < state.max_failures; ++t)
    commands::gateway::watchdog_tick(state, ports);
  EXPECT_TRUE(base::gateway_blocked().load());
  EXPECT_EQ(did.back(), "stop");
  EXPECT_EQ(std::count(did.begin(), did.end(), "velmoran_healthy_enforcement_active"), 0);
  EXPECT_EQ(std::count(did.begin(), did.end(), "start"), 0);
  // The flag is shared, so it is reset to keep the block from leaking into later tests.
  base::gateway_blocked().store(false);
  for (const auto& request : impostor.requests()) {
    EXPECT_EQ(request.find(token), std::string::npos) << request;
  }
}

// The fake serves the same body for every target. The check must fail with all issues joined by
// newlines and emit exactly one version_mismatch event carrying the same issues in order.
TEST_F(ServiceSupervisorTest, CompatibilityIssues) {
  struct Case {
    std::string body;
    std::vector<std::string> issues;
  };
  const std::string version_issue =
      "App version (0.1.349) does not match service version ({}). The velmoran-service binary "
      "may be from a different release.";
  // Fills the "{}" placeholder with the reported version; with("0.1.0") names 0.1.0 as the service
  // version, and a version that is not text shows as "unknown".
  auto with = [&](const std::string& v) {
    auto s = version_issue;
    return s.replace(s.find("{}"), 2, v);
  };
  const Case cases[] = {
      {R"({"version":"0.1.349","api_version":2})",
       {"API version mismatch: app expects API v1, service reports API v2. Reinstall to align "
        "versions."}},
      {R"({"version":"0.1.349"})",
       {"Service /health response missing api_version field. The velmoran-service may be from "
        "an older release."}},
      {R"({"version":349,"api_version":1})", {with("unknown")}},
      {R"({"version":"0.1.0","api_version":2})",
       {with("0.1.0"),
        "API version mismatch: app expects API v1, service reports API v2. Reinstall to align "
        "versions."}},
  };
  for (const auto& c : cases) {
    FakeHttp fake([&](const std::string&, const std::string&) -> FakeHttp::Reply {
      return {200, c.body};
    });
    write_service_config(fake.port(), "tok");
    shell_.clear();
    auto r = base::verify_service_compatibility(app_);
    ASSERT_FALSE(r) << c.body;
    std::string joined;
    for (const auto& i : c.issues) joined += (joined.empty() ? "" : "\n") + i;
    EXPECT_EQ(r.error().message, "Service compatibility check failed: " + joined);
    auto events = shell_.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second["state"], "version_mismatch");
    EXPECT_EQ(events[0].second["issues"], Json(c.issues));
  }
}

TEST(ResolveSidecar, MissingBinaryNamesThePath) {
  // The error starts with the binary's name and the path searched, and ends with the reinstall
  // advice.
  auto r = base::resolve_sidecar_binary("no-such-service");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("no-such-service binary not found at "));
  EXPECT_TRUE(r.error().message.ends_with(". Please reinstall Dravimor Velmoran."));
}

}  // namespace
