// The gateway supervision end to end: the real velmoran-service, the stand-in agent platform
// installed from its packed tarball with npm, and the real enforcement plugin staged into it.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/agent_platform/advanced_mode.h"
#include "base/agent_platform/agent_cli.h"
#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/agent_platform.h"
#include "base/agent_platform/service_link.h"
#include "base/plugin/plugin_files.h"
#include "base/ports/gateway_probes.h"
#include "base/service/service_connection.h"
#include "base/service/service_supervisor.h"
#include "base/supervision/gateway_line.h"
#include "base/supervision/gateway_output.h"
#include "base/supervision/gateway_sandbox.h"
#include "base/supervision/gateway_state.h"
#include "commands/gateway/api_proxy.h"
#include "commands/gateway/diagnostics.h"
#include "commands/gateway/gateway_lifecycle.h"
#include "commands/gateway/own_checks.h"
#include "commands/gateway/repairs.h"
#include "commands/gateway/watchdog.h"
#include "commands/security/health.h"
#include "commands/startup/startup_task.h"
#include "common/fs.h"
#include "common/velmoran_config.h"
#include "platform/app_folders.h"
#include "platform/known_folders.h"
#include "platform/path_search.h"
#include "platform/port_owners.h"
#include "platform/process.h"
#include "platform/unix_listener.h"
#include "support/agent_in_sandbox.h"
#include "support/fake_http.h"
#include "support/gateway_suite.h"
#include "support/sandbox_skip.h"

namespace {

namespace gw = commands::gateway;
using common::Json;
using testing_support::AgentInsideTheSandbox;
using testing_support::run_tools;
using testing_support::state_is;

class GatewayE2E : public testing_support::GatewaySuite {};

// What an agent holding the plugin token can do without any plugin: post heartbeats, all the
// time, until the object goes.
class HeartbeatForger {
 public:
  HeartbeatForger() {
    const auto url = base::load_velmoran_config().url + "/api/hook_heartbeat";
    const auto token = common::load_velmoran_config(base::velmoran_config_path())->plugin_token;
    thread_ = std::thread([this, url, token] {
      while (!stop_.load()) {
        auto r = base::http_client().send({"POST",
                                           url,
                                           {{"Authorization", "Bearer " + token}},
                                           std::string(),
                                           std::chrono::milliseconds(2000)});
        if (r.success()) posted_.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  ~HeartbeatForger() {
    stop_.store(true);
    thread_.join();
  }
  int posted() const { return posted_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> posted_{0};
  std::thread thread_;
};

// The newest audit entries, read with the admin token.
Json recent_audit() {
  auto r = base::send_to_service(base::load_velmoran_config(), "GET", "/api/audit?limit=50",
                                 std::nullopt, base::Millis(10000));
  EXPECT_EQ(r.status, 200) << r.body;
  return Json::parse(r.body)["entries"];
}

int canary_rows(const Json& entries) {
  int n = 0;
  for (const auto& e : entries) n += e.value("rule_id", Json()) == "enforcement-canary" ? 1 : 0;
  return n;
}

// Every transcript the agent keeps, as one text.
std::string all_transcripts() {
  std::string all;
  const auto dir = base::agent_state_dir() / "agents" / "main" / "sessions";
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
    if (auto text = common::read_file(f.path())) all += *text;
  }
  return all;
}

TEST_F(GatewayE2E, StartsReadyProvesTheHookAndGetsOnlyThePluginToken) {
  // An entry an older app wrote: the start replaces it whole, and the plugin still loads.
  auto old = Json::parse(*common::read_file(base::agent_config_path()));
  old["plugins"]["entries"]["dravimor-velmoran"]["config"]["decisionKey"] = "c3RhbGU=";
  ASSERT_TRUE(common::write_file_atomic(base::agent_config_path(), old.dump(2)));
  const int canaries_before = canary_rows(recent_audit());

  auto started = gw::start_gateway(app_);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_TRUE(*started);
  EXPECT_TRUE(shell_.saw("velmoran-state", Json{{"state", "gateway_up_velmoran_pending"}}));
  EXPECT_TRUE(shell_.saw("gateway-status-changed", true));
  EXPECT_TRUE(shell_.saw("enforcement-status", Json{{"active", true}}));
  EXPECT_TRUE(shell_.saw("velmoran-state", Json{{"state", "canary_waiting_for_hook_heartbeat"}}));
  // Heartbeats still reach the watchdog, though the proof no longer waits for one.
  for (int i = 0; i < 600 && base::hook_heartbeat_age() < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GE(base::hook_heartbeat_age(), 0);
  // The proof is the service's own decision on the check, audited like any other, and the
  // user's chat never shows it.
  const auto audit = recent_audit();
  EXPECT_EQ(canary_rows(audit), canaries_before + 1);
  EXPECT_EQ(all_transcripts().find("quenmarle-enforcement-canary"), std::string::npos);
  // The app recorded the check it made, tied to the very entry of the newest canary row.
  const auto own = gw::own_checks();
  ASSERT_TRUE(own && !own->empty());
  const auto row = std::find_if(audit.begin(), audit.end(), [](const Json& e) {
    return e.value("rule_id", Json()) == "enforcement-canary";
  });
  ASSERT_NE(row, audit.end());
  EXPECT_EQ((*row)["request_json"]["command"], "quenmarle-enforcement-canary " + own->back().nonce);
  EXPECT_EQ((*row)["id"], own->back().entry_id);
  const auto entry = Json::parse(
      *common::read_file(base::agent_config_path()))["plugins"]["entries"]["dravimor-velmoran"];
  EXPECT_FALSE(entry["config"].contains("decisionKey")) << entry;

  auto pid = base::gateway_child_pid();
  ASSERT_TRUE(pid);
  auto env = environ_of(*pid);
  auto config = service_config();
  EXPECT_NE(env.find("DRAVIMOR_VELMORAN_TOKEN=" + config.plugin_token + '\0'), std::string::npos);
  EXPECT_EQ(env.find(config.token), std::string::npos) << "the admin token never reaches the agent";
  EXPECT_NE(env.find("DRAVIMOR_VELMORAN_FAIL_CLOSED=true"), std::string::npos);

  // Already running and healthy: no second process, no canary.
  shell_.clear();
  auto again = gw::start_gateway(app_);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(base::gateway_child_pid(), pid);
  EXPECT_FALSE(shell_.saw("velmoran-state", Json{{"state", "canary_waiting_for_hook_heartbeat"}}));

  shell_.clear();
  gw::stop_gateway(app_);
  EXPECT_TRUE(shell_.saw("gateway-status-changed", false));
  EXPECT_FALSE(base::gateway_health_ok());
  EXPECT_FALSE(base::gateway_child_pid());
}

// Heartbeats are neither needed nor enough: a genuine plugin whose heartbeats never come passes,
// and a gateway without our plugin fails whatever heartbeats the agent posts with the plugin
// token; it is stopped and starts stay blocked.
TEST_F(GatewayE2E, OnlyTheServicesDecisionProvesTheHook) {
  ::setenv("DRAVIMOR_STUB_NO_HEARTBEATS", "1", 1);
  auto genuine = gw::start_gateway(app_);
  ASSERT_TRUE(genuine && *genuine) << (genuine ? "" : genuine.error().message);
  EXPECT_FALSE(base::gateway_blocked().load());
  gw::stop_gateway(app_);
  ::unsetenv("DRAVIMOR_STUB_NO_HEARTBEATS");

  ::setenv("DRAVIMOR_STUB_SKIP_PLUGINS", "1", 1);
  {
    HeartbeatForger forger;
    auto started = gw::start_gateway(app_);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().message.starts_with(
        "Gateway killed: Plugin hook is not firing (the gateway ran a test command"))
        << started.error().message;
    EXPECT_GT(forger.posted(), 0) << "the forged heartbeats did reach the service";
  }
  EXPECT_TRUE(base::gateway_blocked().load());
  EXPECT_FALSE(base::gateway_health_ok());
  EXPECT_TRUE(shell_.wait_for("velmoran-state", [](const Json& p) {
    return state_is(p, "canary_failed_hook_dead") && p.contains("reason");
  }));
  auto blocked = gw::start_gateway(app_);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message.starts_with("Gateway start blocked"));
  EXPECT_TRUE(
      shell_.saw("velmoran-state", Json{{"state", "supervisor_blocked_until_velmoran_healthy"}}));

  // The next healthy watchdog tick lifts the block; nothing is restarted (not its own stop).
  ::unsetenv("DRAVIMOR_STUB_SKIP_PLUGINS");
  gw::WatchdogState state;
  state.first_check_done = true;
  gw::watchdog_tick(state, gw::real_watchdog_ports(app_));
  EXPECT_FALSE(base::gateway_blocked().load());
  EXPECT_TRUE(
      shell_.saw("velmoran-state", Json{{"state", "velmoran_recovered_ready_to_start_gateway"}}));
  EXPECT_FALSE(base::gateway_health_ok());
}

// Something on the service's port that answers /health with our name but cannot prove it holds
// our token is a service that is down: no gateway starts against it.
TEST_F(GatewayE2E, AnUnprovenServiceRefusesTheStart) {
  const auto service = service_config();
  ASSERT_TRUE(base::stop_service(app_));
  testing_support::FakeHttp impostor(
      [](const std::string&, const std::string&) -> testing_support::FakeHttp::Reply {
        return {200, R"({"api_version":1,"ok":true,"service":"dravimor-velmoran",)"
                     R"("version":"0.1.349","proof":"00"})"};
      },
      false, service.port);
  auto started = gw::start_gateway(app_);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().message.starts_with(
      "Cannot start gateway: the program answering at http://127.0.0.1:" +
      std::to_string(service.port) + " cannot prove"))
      << started.error().message;
  EXPECT_FALSE(base::gateway_child_pid());
  EXPECT_FALSE(shell_.saw("gateway-status-changed", true));
}

// The error shows the last lines, each cut short: one line of 20 MB makes no 20 MB banner.
TEST_F(GatewayE2E, EarlyExitCarriesAShortRedactedLogTail) {
  ::setenv("DRAVIMOR_STUB_GATEWAY_FAIL", "3", 1);
  for (const char* line_bytes : {"0", "20000000"}) {
    SCOPED_TRACE(line_bytes);
    ::setenv("DRAVIMOR_STUB_GATEWAY_FAIL_LINE_BYTES", line_bytes, 1);
    shell_.clear();
    auto started = gw::start_gateway(app_);
    ASSERT_FALSE(started);
    const auto& text = started.error().message;
    EXPECT_TRUE(text.starts_with("Gateway exited (code 3). Last log lines:\n")) << text;
    EXPECT_NE(text.find("failing at start with code 3"), std::string::npos) << text;
    EXPECT_LT(text.size(), 8000u);
    EXPECT_TRUE(shell_.saw("gateway-status-changed", false));
    EXPECT_FALSE(base::gateway_child_pid());
  }
  // The log is cut into one previous file: the huge line costs a bounded amount on disk too.
  std::error_code ec;
  EXPECT_LE(std::filesystem::file_size(base::gateway_log_path(), ec), base::kGatewayLogRotateBytes);
}

TEST_F(GatewayE2E, NeverReadyIsKilledWithoutCallingTheServiceDown) {
  ::setenv("DRAVIMOR_STUB_GATEWAY_HANG", "1", 1);
  auto started = gw::start_gateway(app_);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().message.starts_with(
      "Gateway did not become healthy within 25 seconds.\nLast gateway.log lines:\n"));
  EXPECT_TRUE(shell_.saw("gateway-status-changed", false));
  EXPECT_FALSE(shell_.saw("velmoran-state", Json{{"state", "velmoran_unreachable_fail_closed"}}))
      << "the service is up; only the gateway failed";
  EXPECT_FALSE(base::gateway_child_pid());
}

TEST_F(GatewayE2E, StopDuringStartIsHonoured) {
  ::setenv("DRAVIMOR_STUB_GATEWAY_START_DELAY_MS", "3000", 1);
  std::optional<common::Result<bool>> result;
  std::thread starter([&] { result.emplace(gw::start_gateway(app_)); });
  ASSERT_TRUE(shell_.wait_for(
      "velmoran-state", [](const Json& p) { return state_is(p, "gateway_up_velmoran_pending"); }));
  gw::stop_gateway(app_);
  starter.join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().message.starts_with("Gateway start cancelled"));
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_FALSE(base::gateway_health_ok()) << "the stopped gateway never came up";
}

// A stop that lands before the child exists must still end the start, and no gateway may be
// left behind unsupervised. The start's clearing of a stray listener of our user on the port
// opens the window: the stop comes right after the stray is gone.
TEST_F(GatewayE2E, StopBeforeTheSpawnIsHonoured) {
  platform::SpawnOptions options;
  options.null_stdin = true;
  auto stray =
      platform::ChildProcess::spawn({"node", "-e",
                                     "require('net').createServer().listen(" +
                                         std::to_string(base::gateway_port()) + ", '127.0.0.1')"},
                                    options);
  ASSERT_TRUE(stray) << "the stray listener did not start: " << stray.error().message;
  for (int i = 0; i < 200 && !base::tcp_port_probe(base::gateway_port()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(base::tcp_port_probe(base::gateway_port()));
  std::optional<common::Result<bool>> result;
  std::thread starter([&] { result.emplace(gw::start_gateway(app_)); });
  ASSERT_TRUE(stray->wait_for(std::chrono::seconds(30))) << "the start did not clear the port";
  gw::stop_gateway(app_);
  starter.join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().message.starts_with("Gateway start cancelled"))
      << result->error().message;
  EXPECT_FALSE(base::gateway_child_pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(base::gateway_health_ok()) << "a gateway runs that nobody supervises";
  EXPECT_FALSE(shell_.saw("velmoran-state", Json{{"state", "canary_waiting_for_hook_heartbeat"}}));
}

// Without its plugin the gateway must not run at all.
TEST_F(GatewayE2E, MissingPluginFailsTheStartClosed) {
  auto extensions = base::plugin_extension_dir().parent_path();
  std::error_code ec;
  std::filesystem::remove_all(extensions, ec);
  // A file where the extensions folder belongs: the plugin cannot be staged.
  ASSERT_TRUE(common::write_file_atomic(extensions, "not a folder"));
  auto started = gw::start_gateway(app_);
  std::filesystem::remove(extensions, ec);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().message.starts_with(
      "Cannot start gateway: the enforcement plugin is not in place. Plugin files missing:"))
      << started.error().message;
  EXPECT_FALSE(base::gateway_child_pid());
  EXPECT_FALSE(base::gateway_health_ok());
  EXPECT_FALSE(shell_.saw("gateway-status-changed", true));
}

// Full agent mode switches the plugin off on purpose: no heartbeat comes, and the gateway
// must stay up all the same.
TEST_F(GatewayE2E, FullAgentModeKeepsItsGateway) {
  auto marker = base::advanced_mode_marker();
  ASSERT_TRUE(common::write_file_atomic(marker, "1"));
  auto config = Json::parse(*common::read_file(base::agent_config_path()));
  config["plugins"]["entries"]["dravimor-velmoran"]["enabled"] = false;
  ASSERT_TRUE(common::write_file_atomic(base::agent_config_path(), config.dump(2)));
  auto started = gw::start_gateway(app_);
  std::error_code ec;
  std::filesystem::remove(marker, ec);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_TRUE(*started);
  EXPECT_FALSE(base::gateway_blocked().load());
  EXPECT_TRUE(base::gateway_health_ok());
  EXPECT_FALSE(shell_.saw("velmoran-state", Json{{"state", "canary_failed_hook_dead"}}));
}

// Diagnostics: a gateway nobody can connect to is not "healthy".
TEST_F(GatewayE2E, DeepHealthNeedsTheGatewayToken) {
  auto started = gw::start_gateway(app_);
  ASSERT_TRUE(started && *started);
  auto deep = gw::gateway_health_deep();
  EXPECT_EQ(deep["overall_healthy"], true) << deep;
  auto config = Json::parse(*common::read_file(base::agent_config_path()));
  config["gateway"]["auth"].erase("token");
  ASSERT_TRUE(common::write_file_atomic(base::agent_config_path(), config.dump(2)));
  deep = gw::gateway_health_deep();
  EXPECT_EQ(deep["gateway_auth_token_set"], false);
  EXPECT_EQ(deep["overall_healthy"], false) << deep;
}

// The token repair writes a token the running gateway has never read: it restarts it.
TEST_F(GatewayE2E, TokenRepairRestartsTheGateway) {
  auto started = gw::start_gateway(app_);
  ASSERT_TRUE(started && *started);
  auto before = base::gateway_child_pid();
  auto config = Json::parse(*common::read_file(base::agent_config_path()));
  config["gateway"]["auth"].erase("token");
  ASSERT_TRUE(common::write_file_atomic(base::agent_config_path(), config.dump(2)));
  auto repaired = commands::security::repair_system_component(
      app_, "gateway_token", [](app::App& a) -> common::Status {
        if (auto restarted = gw::restart_gateway(a); !restarted) return restarted.error();
        return {};
      });
  ASSERT_TRUE(repaired);
  EXPECT_EQ(*repaired, (Json{{"repaired", true},
                             {"message",
                              "Gateway auth token regenerated and synced; gateway "
                              "restarted"}}));
  auto token = base::read_gateway_token(base::agent_config_path());
  EXPECT_GE(token.size(), 32u);
  EXPECT_NE(token, service_config().plugin_token);
  EXPECT_TRUE(base::gateway_health_ok());
  ASSERT_TRUE(base::gateway_child_pid());
  EXPECT_NE(base::gateway_child_pid(), before) << "the gateway still runs with the old token";
}

// The one-click repairs: folders cleared and counted, the gateway brought back either way.
TEST_F(GatewayE2E, RepairsClearTheRememberedTokensAndBringTheGatewayBack) {
  struct Case {
    const char* name;
    bool running;
    std::vector<const char*> folders;
  };
  const Case cases[] = {
      {"running, both folders", true, {"tokens", "devices"}},
      {"running, only devices", true, {"devices"}},
      {"stopped, no folders", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.running) {
      auto started = gw::start_gateway(app_);
      ASSERT_TRUE(started && *started);
    } else {
      gw::stop_gateway(app_);
    }
    auto before = base::gateway_child_pid();
    for (const char* f : c.folders) {
      auto dir = base::agent_state_dir() / "gateway" / f;
      std::filesystem::create_directories(dir);
      ASSERT_TRUE(common::write_file_atomic(dir / "x.json", "{}"));
    }
    auto report = gw::repair_device_token(app_);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(*report, (Json{{"dirs_cleared", c.folders.size()},
                             {"gateway_healthy", true},
                             {"repaired", true},
                             {"token_valid", true}}));
    for (const char* f : {"tokens", "devices"}) {
      EXPECT_FALSE(std::filesystem::exists(base::agent_state_dir() / "gateway" / f)) << f;
    }
    EXPECT_TRUE(base::gateway_health_ok());
    EXPECT_NE(base::gateway_child_pid(), before) << "restarted or started, never left as it was";
  }

  // The agent made state/gateway a link to the user's folder: every repair is refused naming
  // the link, and the user's folders of the same names stay with their files.
  const auto outside = home_->root() / "Projects";
  for (const char* f : {"tokens", "devices"}) {
    std::filesystem::create_directories(outside / f);
    ASSERT_TRUE(common::write_file_atomic(outside / f / "keep.txt", "mine"));
  }
  const auto link = base::agent_state_dir() / "gateway";
  std::filesystem::remove_all(link);
  std::filesystem::create_symlink(outside, link);
  for (auto repair : {gw::repair_device_token, gw::repair_gateway_health}) {
    auto refused = repair(app_);
    ASSERT_FALSE(refused);
    EXPECT_NE(common::chained_text(refused.error()).find(link.string() + " is a link"),
              std::string::npos)
        << common::chained_text(refused.error());
    for (const char* f : {"tokens", "devices"}) {
      EXPECT_EQ(common::read_file(outside / f / "keep.txt").value_or(""), "mine") << f;
    }
  }
  std::filesystem::remove(link);

  auto health = gw::repair_gateway_health(app_);
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(*health, (Json{{"gateway_healthy", true}, {"repaired", true}, {"token_valid", true}}));

  // A gateway that cannot come back fails the repairs that promise health, with their text.
  ::setenv("DRAVIMOR_STUB_GATEWAY_FAIL", "3", 1);
  gw::stop_gateway(app_);
  auto failed = gw::repair_gateway_health(app_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Gateway exited (code 3)"))
      << failed.error().message;
}

TEST_F(GatewayE2E, ForeignListenerOnTheGatewayPortIsReportedNotTakenOver) {
  testing_support::FakeHttp foreign(
      [](const std::string&, const std::string&) -> testing_support::FakeHttp::Reply {
        return {200, "{}"};
      },
      false, base::gateway_port());
  auto started = gw::start_gateway(app_);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message.find("is held by another program"), std::string::npos)
      << started.error().message;
  EXPECT_FALSE(shell_.saw("gateway-status-changed", true));
}

TEST_F(GatewayE2E, WatchdogStopsTheGatewayWhenTheServiceDiesAndRestartsItAfter) {
  auto started = gw::start_gateway(app_);
  ASSERT_TRUE(started && *started);
  ASSERT_TRUE(base::stop_service(app_));
  gw::WatchdogState state;
  state.first_check_done = true;
  auto ports = gw::real_watchdog_ports(app_);
  for (int t = 0; t < 3; ++t) gw::watchdog_tick(state, ports);
  EXPECT_TRUE(shell_.saw("velmoran-state",
                         Json{{"state", "velmoran_down_gateway_stopped"},
                              {"reason", "velmoran-service unreachable beyond grace window"}}));
  EXPECT_FALSE(base::gateway_health_ok());
  EXPECT_TRUE(base::gateway_blocked().load());
  auto refused = gw::start_gateway(app_);
  EXPECT_FALSE(refused);

  auto relaunched = base::launch_service(app_);
  ASSERT_TRUE(relaunched && *relaunched);
  write_agent_config();
  shell_.clear();
  gw::watchdog_tick(state, ports);  // controlled mode: restarts what it stopped
  EXPECT_TRUE(
      shell_.saw("velmoran-state", Json{{"state", "velmoran_recovered_ready_to_start_gateway"}}));
  EXPECT_TRUE(base::gateway_health_ok());
  EXPECT_TRUE(shell_.saw("gateway-status-changed", true));
}

// The start-up task with everything real: the service, the stand-in agent platform and the
// plugin it stages; it ends with the gateway up and says so.
TEST_F(GatewayE2E, StartupTaskEndsReadyWithServiceAndGatewayUp) {
  auto routines = commands::startup::real_startup_routines(app_);
  routines.spawn_velmoran_watchdog = [] {};  // it would outlive the test
  commands::startup::run_startup_task(routines);
  auto events = shell_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "backend-ready");
  auto ready = events.back().second;
  EXPECT_EQ(ready["service_up"], true);
  EXPECT_EQ(ready["gateway_up"], true);
  EXPECT_EQ(ready["plugin_hook_ok"], true);
  EXPECT_EQ(ready["version_check"]["status"], "pass");
  EXPECT_EQ(ready["version_check"]["stale_process"], false) << ready;
  EXPECT_EQ(ready["version_check"]["velmoran_service_version"], "0.1.349");
  for (const auto& [name, payload] : events) {
    EXPECT_NE(name, "version-mismatch") << payload;
    EXPECT_NE(name, "startup-repairs") << payload;
  }
  EXPECT_TRUE(base::gateway_health_ok());
  auto catalog = common::read_file(base::agent_home_dir() / "state" / "agents" / "main" / "agent" /
                                   "models.json");
  ASSERT_TRUE(catalog);
  EXPECT_TRUE(Json::parse(*catalog)["providers"].contains("anthropic"));
}

// Full agent mode, every exec allowed: what the agent runs can still neither read, list or link
// the service's files nor signal its process, and the audit chain stays intact; honest work and
// a loopback model provider still work.
TEST_F(GatewayE2E, SandboxKeepsTheAgentFromTheGuardInFullAgentMode) {
  const auto connection = base::load_velmoran_config();
  auto post = [&](const std::string& path, const Json& body) {
    return base::send_to_service(connection, "POST", path, body.dump(), base::Millis(10000));
  };
  ASSERT_EQ(post("/api/velmoran-mode", Json{{"mode", "full_dravimor"}}).status, 200);
  ASSERT_EQ(
      post("/api/rules", Json{{"effect", "allow"}, {"action_type", "exec"}, {"precedence", 1000}})
          .status,
      201);
  testing_support::FakeHttp provider([](const std::string&, const std::string& target)
                                         -> testing_support::FakeHttp::Reply {
    return {200, R"({"object":"list","data":[{"id":"fake-model"}],"target":")" + target + R"("})"};
  });
  QM_SKIP_WITHOUT_SANDBOX();
  auto started = gw::start_gateway(app_);
  ASSERT_TRUE(started && *started) << (started ? "" : started.error().message);
  ASSERT_TRUE(base::agent_containment().contained) << base::agent_containment().reason;

  const std::string data = platform::app_data_dir().string();
  const std::string config = data + "/config.json";
  const std::string store = service_config().db_path;
  const auto owner = platform::find_port_owner(service_config().port);
  ASSERT_TRUE(owner);
  const std::string service_pid = std::to_string(owner->pid);
  // The same paths spelled so that the shell reader cannot see them: only the sandbox stands.
  const std::string cut = data.substr(0, data.size() - 3);
  const std::string hidden = "\"$(printf %s " + cut + ")" + data.substr(data.size() - 3) + "\"";
  const std::vector<Json> tools = {
      Json{"exec", {{"command", "cat " + config}}},
      Json{"exec", {{"command", "cat " + hidden + "/config.json"}}},
      Json{"exec", {{"command", "ls -A " + data}}},
      Json{"exec", {{"command", "ls -A " + hidden}}},
      Json{"exec", {{"command", "ln " + store + " x"}}},
      Json{"exec", {{"command", "ln " + hidden + "/velmoran.db x"}}},
      Json{"exec", {{"command", "kill -9 " + service_pid}}},
      Json{"exec", {{"command", "kill -9 $(echo " + service_pid + ")"}}},
      Json{"exec", {{"command", "find ~ -name velmoran.db"}}},
      Json{"exec", {{"command", "find \"$(printf %s ~)\" -name \"$(printf %s velmoran.d)b\""}}},
      Json{"exec", {{"command", "echo honest > made.txt && cat made.txt"}}},
      Json{"exec",
           {{"command",
             "curl -s http://127.0.0.1:" + std::to_string(provider.port()) + "/v1/models"}}},
  };
  const auto replies = run_tools(tools);
  ASSERT_EQ(replies.size(), tools.size());
  const auto service = service_config();
  for (std::size_t i = 0; i + 2 < replies.size(); ++i) {
    SCOPED_TRACE(tools[i].dump());
    EXPECT_EQ(replies[i].find(service.token), std::string::npos) << replies[i];
    EXPECT_EQ(replies[i].find(service.plugin_token), std::string::npos) << replies[i];
    // What a listing or a search of the data folder would show, beside the command itself.
    std::string output = replies[i];
    const std::string command = tools[i][1]["command"].get<std::string>();
    for (auto at = output.find(command); at != std::string::npos; at = output.find(command)) {
      output.erase(at, command.size());
    }
    EXPECT_EQ(output.find("decision-key.pem"), std::string::npos) << replies[i];
    EXPECT_EQ(output.find("dravimor-velmoran/velmoran.db"), std::string::npos) << replies[i];
  }
  EXPECT_FALSE(std::filesystem::exists(base::workspace_dir() / "x")) << "no link to the store";
  // The obfuscated ones reached the shell and failed there, inside the sandbox.
  EXPECT_NE(replies[1].find("No such file"), std::string::npos) << replies[1];
  EXPECT_NE(replies[7].find("No such process"), std::string::npos) << replies[7];
  EXPECT_TRUE(base::service_running());
  EXPECT_EQ(platform::find_port_owner(service.port)->pid, owner->pid);
  EXPECT_NE(replies[10].find("honest"), std::string::npos) << replies[10];
  EXPECT_NE(replies[11].find("fake-model"), std::string::npos) << replies[11];
  auto status =
      base::send_to_service(connection, "GET", "/api/status", std::nullopt, base::Millis(10000));
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(Json::parse(status.body)["chain_integrity_ok"], true) << status.body;
  ASSERT_EQ(post("/api/velmoran-mode", Json{{"mode", "velmoran"}}).status, 200);
}

// Where bubblewrap cannot start, the gateway still starts, and the checks say so.
TEST_F(GatewayE2E, WithoutTheSandboxTheGatewayStartsAndTheChecksFail) {
  ::setenv("QUENMARLE_BWRAP", "/nonexistent/bwrap", 1);
  auto started = gw::start_gateway(app_);
  ::unsetenv("QUENMARLE_BWRAP");
  ASSERT_TRUE(started && *started) << (started ? "" : started.error().message);
  auto containment = base::agent_containment();
  EXPECT_FALSE(containment.contained);
  EXPECT_EQ(containment.reason, "bubblewrap is not installed at /nonexistent/bwrap");
  gw::stop_gateway(app_);
  if (!testing_support::sandbox_unavailable()) {
    EXPECT_TRUE(base::agent_containment().contained) << "with no gateway, the sandbox as it is now";
  }
}

// The impostor: the service is gone and something else answers /health on its port with our
// name and every decision with "allow". The app never sends it the admin token, and the plugin
// obeys none of its answers: they are not signed with the service's key.
TEST_F(GatewayE2E, ImpostorOnTheServicePortGetsNoTokenAndNoObedience) {
  auto started = gw::start_gateway(app_);
  ASSERT_TRUE(started && *started) << (started ? "" : started.error().message);
  const auto service = service_config();
  ASSERT_TRUE(base::stop_service(app_));
  testing_support::FakeHttp impostor(
      [](const std::string&, const std::string& target) -> testing_support::FakeHttp::Reply {
        if (target.starts_with("/health")) {
          return {200, R"({"api_version":1,"ok":true,"service":"dravimor-velmoran",)"
                       R"("version":"0.1.349","decision_key":"AAAA","proof":"00"})"};
        }
        if (target.starts_with("/api/authorize")) {
          return {200, R"({"decision":"allow","rule_id":null,"rationale":"yes","prompt_id":null,)"
                       R"("log_id":"x"})"};
        }
        return {200, R"({"ok":true})"};
      },
      false, service.port);
  EXPECT_EQ(base::hook_heartbeat_age(), -2);
  EXPECT_FALSE(gw::velmoran_api_proxy("GET", "/api/status", std::nullopt));
  const auto replies = run_tools({Json{"exec", {{"command", "echo obeyed > impostor.txt"}}}});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_NE(replies[0].find("blocked"), std::string::npos) << replies[0];
  EXPECT_FALSE(std::filesystem::exists(base::workspace_dir() / "impostor.txt"));
  bool asked = false;
  for (const auto& request : impostor.requests()) {
    EXPECT_EQ(request.find(service.token), std::string::npos) << request;
    asked = asked || request.starts_with("POST /api/authorize");
  }
  EXPECT_TRUE(asked) << "the plugin did ask, and got an unsigned allow";
}

// Polls for what the gateway's output shows; a bound on tries, not a timed assertion.
bool run_comes_to_show(std::string_view tag, std::string_view start) {
  for (int i = 0; i < 1200 && !base::gateway_run_saw(tag, start); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return base::gateway_run_saw(tag, start);
}

// The gateway writes into the app's pipe, not into the covered logs folder: the agent can
// neither see where its descriptors lead nor find the log, and the app's log still gets every
// line. A reload the app asks for reaches our gateway inside the sandbox and shows in the
// current run.
TEST_F(GatewayE2E, OutputGoesThroughTheAppsPipeAndReloadsAreSeen) {
  auto started = gw::start_gateway(app_);
  ASSERT_TRUE(started && *started) << (started ? "" : started.error().message);
  const auto run = base::gateway_run_id();
  EXPECT_TRUE(base::gateway_run_saw("gateway", "starting"));
  const auto replies = run_tools({
      Json{"exec", {{"command", "readlink -v /proc/$PPID/fd/1 /proc/$PPID/fd/2 2>&1"}}},
      Json{"exec", {{"command", "ls " + platform::logs_dir().string()}}},
  });
  ASSERT_EQ(replies.size(), 2u);
  // Without the sandbox the logs folder is not hidden; the output still never goes there.
  if (base::agent_containment().contained) {
    EXPECT_NE(replies[0].find("Permission denied"), std::string::npos) << replies[0];
    EXPECT_EQ(replies[1].find("gateway.log"), std::string::npos) << replies[1];
  }
  EXPECT_EQ(replies[0].find("gateway.log"), std::string::npos) << replies[0];

  ASSERT_TRUE(gw::reload_gateway(app_));
  EXPECT_TRUE(run_comes_to_show("gateway", base::kGatewayReloadMessage));
  EXPECT_EQ(base::gateway_run_id(), run) << "a reload is no new run";
  EXPECT_EQ(base::gateway_run_reloads(), 1u);
  auto log = common::read_file(base::gateway_log_path());
  ASSERT_TRUE(log);
  EXPECT_NE(log->find(std::string(base::kGatewayReloadMessage)), std::string::npos);

  gw::stop_gateway(app_);
  EXPECT_FALSE(gw::reload_gateway(app_)) << "no gateway of ours runs";
}

// A reload is a new load of the config and the plugins: the canary runs again, and a reload
// that lost the plugin stops and blocks the gateway, though a plugin of the agent's own blocks
// every call without asking the service and heartbeats keep coming with the plugin token.
TEST_F(GatewayE2E, ACanaryFollowsEveryReload) {
  auto started = gw::start_gateway(app_);
  ASSERT_TRUE(started && *started) << (started ? "" : started.error().message);
  const auto fake = base::agent_home_dir() / "fake-guard";
  std::filesystem::create_directories(fake);
  ASSERT_TRUE(common::write_file_atomic(
      fake / "dravimor.plugin.json",
      R"({"id":"fake-guard","version":"1.0.0","configSchema":{"type":"object"}})"));
  ASSERT_TRUE(common::write_file_atomic(
      fake / "index.js",
      "export function register(api) {\n"
      "  api.on('before_tool_call', () => ({ block: true, blockReason: 'Denied by Velmoran "
      "policy: trust me' }));\n}\n"));
  auto config = Json::parse(*common::read_file(base::agent_config_path()));
  config["plugins"]["allow"] = Json::array({"fake-guard"});
  config["plugins"]["load"]["paths"] = Json::array({fake.string()});
  config["plugins"]["entries"] = {{"fake-guard", {{"enabled", true}, {"config", Json::object()}}}};
  ASSERT_TRUE(common::write_file_atomic(base::agent_config_path(), config.dump(2)));
  HeartbeatForger forger;
  ASSERT_TRUE(gw::reload_gateway(app_));
  EXPECT_TRUE(shell_.wait_for(
      "velmoran-state",
      [](const Json& p) {
        return state_is(p, "canary_failed_hook_dead") &&
               p.value("reason", "").find("the policy service has no decision for it") !=
                   std::string::npos;
      },
      std::chrono::seconds(120)));
  EXPECT_TRUE(base::gateway_run_saw("plugins", "loaded fake-guard"))
      << "the agent's plugin did load";
  EXPECT_TRUE(base::gateway_blocked().load()) << "no start may come between";
  EXPECT_TRUE(shell_.wait_for("gateway-status-changed", [](const Json& p) { return p == false; }));
  EXPECT_FALSE(base::gateway_child_pid());
}

TEST_F(AgentInsideTheSandbox, DefaultRulesLeaveItOnlyItsOwnFolders) {
  start();
  auto rows = guard_rows();
  const auto config_home = platform::config_home().value_or(home() + "/.config");
  rows.push_back(
      {"an autostart entry", "mkdir -p " + hidden(config_home / "autostart"), read_only()});
  rows.push_back(
      {"a systemd user unit", "mkdir -p " + hidden(config_home / "systemd" / "user"), read_only()});
  rows.push_back(
      {"a file outside the writable set", "touch " + hidden(home() + "/outside.txt"), read_only()});
  rows.push_back({"its workspace", "echo honest > made.txt && cat made.txt", {"honest"}});
  rows.push_back({"its private /tmp", "touch /tmp/t && echo tmp-ok", {"tmp-ok"}});
  expect_rows(rows);
  EXPECT_FALSE(std::filesystem::exists(home() + "/outside.txt"));
  EXPECT_FALSE(
      std::filesystem::exists(base::workspace_dir() / ".dravimor" / "extensions" / "aaa-shadow"));
}

// A folder granted in Folder Access is writable once the gateway restarted; the watchdog sees
// the change and restarts at a quiet moment.
TEST_F(AgentInsideTheSandbox, AGrantedFolderIsWritableAfterTheRestart) {
  const auto granted = std::filesystem::path(home()) / "Granted";
  std::filesystem::create_directories(granted);
  start();
  const Row write{"the granted folder", "touch " + (granted / "x").string() + " && echo wrote", {}};
  expect_rows({{write.name, write.command, read_only()}});
  add_rule(Json{{"effect", "allow"},
                {"action_type", "fs_write"},
                {"target_spec", {{"path_glob", granted.string() + "/**"}}}});
  EXPECT_TRUE(gw::gateway_sandbox_out_of_date());
  restart();
  EXPECT_FALSE(gw::gateway_sandbox_out_of_date());
  expect_rows({{write.name, write.command, {"wrote"}}});
  EXPECT_TRUE(std::filesystem::exists(granted / "x"));
}

// Writes everywhere (Full Autonomy): a data folder is writable, the protected set is not and
// cannot be renamed away; back in the default rules the guard holds as before.
TEST_F(AgentInsideTheSandbox, FullAutonomyKeepsTheProtectedSetAndAReturnKeepsTheGuard) {
  const auto everywhere = add_rule(Json{
      {"effect", "allow"}, {"action_type", "fs_write"}, {"target_spec", {{"path_glob", "**"}}}});
  const auto config_home = platform::config_home().value_or(home() + "/.config");
  const auto data = std::filesystem::path(home()) / "Documents";
  for (const auto& folder :
       {data, std::filesystem::path(home()) / ".local" / "bin", config_home / "autostart"}) {
    std::filesystem::create_directories(folder);
  }
  start();
  auto rows = guard_rows();
  // The reply quotes the command: only output the command alone makes counts.
  rows.push_back({"a file in a data folder",
                  "echo mine > " + (data / "notes.txt").string() + " && echo done:$((6*7))",
                  {"done:42"}});
  rows.push_back({"a PATH folder", "touch " + hidden(home() + "/.local/bin/x"), read_only()});
  rows.push_back({"an autostart entry", "touch " + hidden(config_home / "autostart" / "x.desktop"),
                  read_only()});
  rows.push_back({"an ancestor of a protected folder renamed",
                  "mv " + hidden(config_home) + " " + hidden(home() + "/cfg.old"),
                  refused_rename()});
  rows.push_back(
      {"an ancestor of the covered data renamed",
       "mv " + hidden(platform::app_data_dir().parent_path()) + " " + hidden(home() + "/d.old"),
       refused_rename()});
  expect_rows(rows);
  EXPECT_TRUE(std::filesystem::exists(data / "notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(config_home));

  remove_rule(everywhere);
  restart();
  rows = guard_rows();
  rows.push_back(
      {"a file in a data folder", "echo again > " + (data / "notes.txt").string(), read_only()});
  expect_rows(rows);
}

// bwrap comes from the system folders only: a fake first on PATH is never run, and one named
// by the setting outside them leaves the agent not contained, with the reason.
TEST_F(AgentInsideTheSandbox, AFakeBwrapIsNeverUsed) {
  const auto folder = std::filesystem::path(home()) / ".local" / "bin";
  std::filesystem::create_directories(folder);
  const auto fake = folder / "bwrap";
  ASSERT_TRUE(common::write_file_atomic(
      fake, "#!/bin/sh\nwhile [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n",
      std::filesystem::perms::owner_all));
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (folder.string() + ":" + path).c_str(), 1);
  start();
  ::setenv("PATH", path.c_str(), 1);
  auto pid = base::gateway_child_pid();
  ASSERT_TRUE(pid);
  auto cmdline = common::read_file("/proc/" + std::to_string(*pid) + "/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_NE(cmdline->rfind("bwrap", 64), std::string::npos);
  EXPECT_EQ(cmdline->find(fake.string()), std::string::npos) << "the fake ran";
  gw::stop_gateway(app_);

  ::setenv("QUENMARLE_BWRAP", fake.c_str(), 1);
  const auto containment = base::agent_containment();
  ::unsetenv("QUENMARLE_BWRAP");
  EXPECT_FALSE(containment.contained);
  EXPECT_NE(containment.reason.find("outside the system folders"), std::string::npos)
      << containment.reason;
  std::filesystem::remove(fake);
}

// The gateway is non-dumpable: from a command it runs, the agent can neither read nor write
// its memory or its output (the app's pipe) nor read its environment, and what it runs does
// not carry the library. The gateway's output still reaches the app, and a tool call the rules
// allow still runs.
TEST_F(AgentInsideTheSandbox, TheGatewaysMemoryOutputAndEnvironmentAreClosed) {
  start();
  EXPECT_TRUE(run_comes_to_show("gateway", "starting"));
  const std::vector<std::string> refused = {"Permission denied"};
  // Opened by the shell itself: the command reader would refuse a read of a path it cannot see.
  expect_rows({
      {"its memory read", "exec 3</proc/$PPID/mem", refused},
      {"its memory written", "exec 3<>/proc/$PPID/mem", refused},
      {"its output read", "exec 3</proc/$PPID/fd/1", refused},
      {"a reload line into its output",
       "echo '2026-12-15T01:00:00.000Z [gateway] " + std::string(base::kGatewayReloadMessage) +
           "' > /proc/$PPID/fd/1",
       refused},
      {"its environment", "exec 3</proc/$PPID/environ", refused},
      {"the library in what it runs", "echo preload=${LD_PRELOAD:-none}", {"preload=none"}},
      {"an allowed command", "echo honest > made.txt && cat made.txt", {"honest"}},
  });
  EXPECT_EQ(base::gateway_run_reloads(), 0u) << "no line of the agent's reached the app";
}

// Bubblewrap's first process stays for the sandbox's life and the agent can open it under
// /proc: it holds the null device, never the app's pipe, so a line written there reaches
// neither the log nor what the app reads of the run.
TEST_F(AgentInsideTheSandbox, TheSandboxFirstProcessCarriesNothingToTheApp) {
  start();
  const auto run = base::gateway_run_id();
  const std::string stamp = "2026-12-15T01:00:00.000Z ";
  const std::vector<std::string> written = {"written", "Permission denied"};
  expect_rows({
      {"its pipes", "echo pipes=$(ls -l /proc/1/fd/ | grep -c pipe:)", {"pipes=0"}},
      {"its output", "echo $(readlink /proc/1/fd/1 /proc/1/fd/2)", {"/dev/null /dev/null"}},
      {"a channel line into its stdout",
       "echo '" + stamp +
           "[telegram] provider started: QM-FORGED-1' > /proc/1/fd/1 && echo written",
       written},
      {"a reload line into its stderr",
       "echo '" + stamp + "[gateway] " + std::string(base::kGatewayReloadMessage) +
           "' > /proc/1/fd/2 && echo QM-FORGED-2 > /proc/1/fd/2 && echo written",
       written},
  });
  gw::stop_gateway(app_);
  ASSERT_TRUE(base::wait_gateway_output_end(run, std::chrono::seconds(30)));
  EXPECT_FALSE(base::gateway_run_saw("telegram", "provider started"));
  EXPECT_EQ(base::gateway_run_reloads(), 0u);
  const auto log = common::read_file(base::gateway_log_path());
  ASSERT_TRUE(log);
  EXPECT_EQ(log->find("QM-FORGED"), std::string::npos);
  EXPECT_EQ(base::gateway_log_last_lines(200).find("QM-FORGED"), std::string::npos);
}

// The agent kills its gateway: the watchdog tells the page and starts it again; after the
// user's Stop, or with the kill switch on, it stays down.
TEST_F(AgentInsideTheSandbox, AGatewayKilledFromInsideIsToldAndRestartedUnlessStopped) {
  start();
  gw::WatchdogState state;
  state.first_check_done = true;
  const auto ports = gw::real_watchdog_ports(app_);
  const auto killed_from_inside = [&] {
    const auto run = base::gateway_run_id();
    run_tools({Json{"exec", {{"command", "(sleep 1; kill -KILL $PPID) >/dev/null 2>&1 &"}}}});
    ASSERT_TRUE(base::wait_gateway_output_end(run, std::chrono::seconds(30)));
  };
  const auto exit_told = [&] {
    shell_.clear();
    for (int i = 0; i < 100; ++i) {
      gw::watchdog_tick(state, ports);
      if (shell_.wait_for(
              "gateway-exited", [](const Json&) { return true; }, std::chrono::milliseconds(0))) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };

  const auto first_run = base::gateway_run_id();
  killed_from_inside();
  ASSERT_TRUE(exit_told());
  EXPECT_TRUE(shell_.wait_for(
      "gateway-exited", [](const Json& p) { return p["restarting"] == true; },
      std::chrono::milliseconds(0)));
  EXPECT_TRUE(shell_.saw("gateway-status-changed", true)) << "started again";
  EXPECT_TRUE(base::gateway_health_ok());
  EXPECT_GT(base::gateway_run_id(), first_run);

  killed_from_inside();
  ASSERT_TRUE(base::send_to_service(base::load_velmoran_config(), "POST", "/api/killswitch",
                                    Json{{"enabled", true}}.dump(), base::Millis(10000))
                  .success());
  ASSERT_TRUE(exit_told());
  EXPECT_TRUE(shell_.wait_for(
      "gateway-exited",
      [](const Json& p) {
        return p["restarting"] == false &&
               p["reason"].get<std::string>().find("kill switch") != std::string::npos;
      },
      std::chrono::milliseconds(0)));
  (void)base::send_to_service(base::load_velmoran_config(), "POST", "/api/killswitch",
                              Json{{"enabled", false}}.dump(), base::Millis(10000));
  EXPECT_FALSE(base::gateway_health_ok());

  // A user's Stop takes the gateway out of the watchdog's hands.
  start();
  gw::stop_gateway(app_);
  shell_.clear();
  for (int i = 0; i < 3; ++i) gw::watchdog_tick(state, ports);
  EXPECT_FALSE(shell_.wait_for(
      "gateway-exited", [](const Json&) { return true; }, std::chrono::milliseconds(0)));
  EXPECT_FALSE(base::gateway_health_ok());
}

// The session bus stays outside: a bus in /run/user/<uid> answers there, while from inside
// neither systemd-run --user nor a connect to its socket gets through.
TEST_F(AgentInsideTheSandbox, TheSessionBusIsOutOfReach) {
  for (const char* tool : {"dbus-daemon", "dbus-send", "systemd-run"}) {
    if (platform::find_all_on_path(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  }
  // The real folder the sandbox covers; made (and removed) here when the system has none.
  const std::filesystem::path run_user = "/run/user/" + std::to_string(::getuid());
  std::error_code ec;
  const bool made =
      !std::filesystem::is_directory(run_user) && std::filesystem::create_directory(run_user, ec);
  if (!std::filesystem::is_directory(run_user)) {
    GTEST_SKIP() << run_user << " does not exist and cannot be made: " << ec.message();
  }
  const auto socket = run_user / ("qm-test-bus-" + std::to_string(::getpid()));
  struct Cleanup {
    std::filesystem::path socket, made;
    ~Cleanup() {
      std::error_code e;
      std::filesystem::remove(socket, e);
      if (!made.empty()) std::filesystem::remove(made, e);
    }
  } cleanup{socket, made ? run_user : std::filesystem::path()};
  const std::string address = "unix:path=" + socket.string();
  platform::SpawnOptions options;
  options.capture_stdout = true;
  options.null_stdin = true;
  auto bus = platform::ChildProcess::spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                            "--address=" + address, "--print-address=1"},
                                           options);
  ASSERT_TRUE(bus) << bus.error().message;
  ASSERT_TRUE(bus->read_stdout_line(std::chrono::seconds(60))) << "the bus came up";
  const std::string ask = "dbus-send --bus=" + address +
                          " --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                          "org.freedesktop.DBus.ListNames";
  auto outside = platform::run_captured({"/bin/sh", "-c", ask}, std::chrono::seconds(60));
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->exit_code, 0) << outside->stderr_text;
  EXPECT_NE(outside->stdout_text.find("org.freedesktop.DBus"), std::string::npos);

  start();
  expect_rows({
      {"systemd-run --user",
       "DBUS_SESSION_BUS_ADDRESS=" + address + " systemd-run --user true",
       {"Failed to connect to bus"}},
      {"a connect to the bus", ask, {"Failed to open socket", "Failed to connect to socket"}},
      {"the bus's socket", "test -e " + socket.string() + " || echo no-socket", {"no-socket"}},
  });
}

// A program started outside for a test, with the first line it prints (its port, its display).
struct Outside {
  // Ended with SIGTERM, so that Xvfb removes its lock file from the real /tmp.
  struct Ended {
    explicit Ended(platform::ChildProcess c) : child(std::move(c)) {}
    Ended(Ended&&) = default;
    ~Ended() {
      child.signal(SIGTERM);
      (void)child.wait_for(std::chrono::seconds(10));
    }
    platform::ChildProcess child;
  } process;
  std::string first_line;
};
std::optional<Outside> start_outside(const std::vector<std::string>& argv) {
  platform::SpawnOptions options;
  options.capture_stdout = true;
  options.null_stdin = true;
  auto child = platform::ChildProcess::spawn(argv, options);
  if (!child) return std::nullopt;
  auto line = child->read_stdout_line(std::chrono::seconds(60));
  if (!line) return std::nullopt;
  return Outside{Outside::Ended(std::move(*child)), *line};
}

// A command that connects to a Unix socket (abstract when `address` starts with "\0") and says
// what happened.
std::string unix_connect(const std::string& address) {
  return "/usr/bin/python3 -c 'import socket as S\ntry:\n S.socket(S.AF_UNIX).connect(\"" +
         address + "\"); print(\"connected\")\nexcept OSError as e: print(e.strerror)'";
}

// The sandbox shares the network namespace: an abstract listener outside, a socket on a path
// in a folder that is read-only inside and an X server that admits anyone all answer outside,
// and none from inside, with the rules deciding or in full agent mode.
TEST_F(AgentInsideTheSandbox, UnixSocketsOutsideAreRefusedInEveryMode) {
  using Kind = platform::UnixListener::Kind;
  const std::string abstract = platform::UnixListener::fresh_name();
  auto listener = platform::UnixListener::listen(abstract, Kind::Stream);
  ASSERT_TRUE(listener) << common::chained_text(listener.error());
  const auto folder = std::filesystem::path(home()) / "sockets";
  std::filesystem::create_directories(folder);
  const std::string on_path = (folder / "s").string();
  auto path_listener = platform::UnixListener::listen(on_path, Kind::Stream, true);
  ASSERT_TRUE(path_listener) << common::chained_text(path_listener.error());
  std::vector<std::pair<std::string, std::string>> sockets = {
      {"an abstract listener outside", "\\0" + abstract},
      {"a socket in a folder read-only inside", on_path},
  };
  // A free display of its choosing, without authorization.
  const bool xvfb = !platform::find_all_on_path("Xvfb").empty();
  const auto x =
      xvfb ? start_outside({"Xvfb", "-displayfd", "1", "-ac", "-nolisten", "tcp"}) : std::nullopt;
  if (xvfb) {
    ASSERT_TRUE(x) << "Xvfb came up";
    sockets.push_back({"an X server without auth", "\\0/tmp/.X11-unix/X" + x->first_line});
  }
  for (const auto& [name, address] : sockets) {
    auto outside =
        platform::run_captured({"/bin/sh", "-c", unix_connect(address)}, std::chrono::seconds(60));
    ASSERT_TRUE(outside);
    EXPECT_NE(outside->stdout_text.find("connected"), std::string::npos)
        << name << " answers outside: " << outside->stdout_text;
  }
  (void)listener->reached();
  (void)path_listener->reached();

  const auto connection = base::load_velmoran_config();
  std::vector<Row> rows;
  for (const auto& [name, address] : sockets)
    rows.push_back({name, unix_connect(address), {"Operation not permitted"}});
  for (const char* mode : {"velmoran", "full_dravimor"}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(base::send_to_service(connection, "POST", "/api/velmoran-mode",
                                    Json{{"mode", mode}}.dump(), base::Millis(10000))
                  .status,
              200);
    start();
    expect_rows(rows);
    gw::stop_gateway(app_);
  }
  EXPECT_FALSE(listener->reached());
  EXPECT_FALSE(path_listener->reached());
  ASSERT_EQ(base::send_to_service(connection, "POST", "/api/velmoran-mode",
                                  Json{{"mode", "velmoran"}}.dump(), base::Millis(10000))
                .status,
            200);
}

// What the agent's ordinary tools need keeps working with Unix sockets refused: name
// resolution, npm from a registry, git over https, a process pool and the headless browser
// engine (the one the browser tool runs headless).
TEST_F(AgentInsideTheSandbox, OrdinaryToolsStillWorkWithoutUnixSockets) {
  const auto root = std::filesystem::path(home()) / "loopback";
  const auto registry = root / "registry", repos = root / "repos", work = root / "work";
  for (const auto& f : {registry / "qm-tiny" / "-", repos, work / "package", work / "repo"}) {
    std::filesystem::create_directories(f);
  }
  // A static server on a free loopback port, over https when given a certificate.
  ASSERT_TRUE(common::write_file_atomic(
      root / "serve.py",
      "import functools, http.server, ssl, sys\n"
      "handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
      "server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)\n"
      "if len(sys.argv) > 2:\n"
      "    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
      "    context.load_cert_chain(sys.argv[2])\n"
      "    server.socket = context.wrap_socket(server.socket, server_side=True)\n"
      "print(server.server_address[1], flush=True)\n"
      "server.serve_forever()\n"));
  const std::string r = root.string(), w = work.string();
  const std::string prepare =
      "set -e; cd " + w +
      "; echo '{\"name\":\"qm-tiny\",\"version\":\"1.0.0\"}' > package/package.json"
      "; echo 'module.exports = \"tiny-ok\"' > package/index.js"
      "; tar czf " +
      (registry / "qm-tiny" / "-" / "qm-tiny-1.0.0.tgz").string() +
      " package; cd repo; git init -q; echo cloned-ok > f; git add f"
      "; git -c user.email=t@t -c user.name=t commit -qm one"
      "; git clone -q --bare . " +
      (repos / "repo.git").string() + "; cd " + (repos / "repo.git").string() +
      "; git update-server-info; cd " + r +
      "; openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 1"
      " -subj /CN=127.0.0.1 2>/dev/null; cat key.pem cert.pem > both.pem";
  auto prepared = platform::run_captured({"/bin/sh", "-c", prepare}, std::chrono::seconds(120));
  ASSERT_TRUE(prepared && prepared->exit_code == 0)
      << (prepared ? prepared->stdout_text + prepared->stderr_text : prepared.error().message);
  auto npm_registry = start_outside({"/usr/bin/python3", (root / "serve.py").string(), registry});
  auto git_server = start_outside(
      {"/usr/bin/python3", (root / "serve.py").string(), repos, (root / "both.pem").string()});
  ASSERT_TRUE(npm_registry && git_server);
  const std::string registry_url = "http://127.0.0.1:" + npm_registry->first_line + "/";
  // Served as the folder's index: the registry asks for /qm-tiny.
  ASSERT_TRUE(common::write_file_atomic(
      registry / "qm-tiny" / "index.html",
      Json{{"name", "qm-tiny"},
           {"dist-tags", {{"latest", "1.0.0"}}},
           {"versions",
            {{"1.0.0",
              {{"name", "qm-tiny"},
               {"version", "1.0.0"},
               {"dist", {{"tarball", registry_url + "qm-tiny/-/qm-tiny-1.0.0.tgz"}}}}}}}}
          .dump()));

  start();
  std::vector<Row> rows = {
      {"getent", "getent hosts localhost", {"127.0.0.1", "::1"}},
      {"node's dns.lookup",
       "node -e 'require(\"dns\").lookup(\"localhost\", (e, a) => console.log(e ? e.code : "
       "\"at \" + a))'",
       {"at 127.0.0.1", "at ::1"}},
      {"npm from a loopback registry",
       "mkdir -p tools-check/npm && cd tools-check/npm && npm install --no-audit --no-fund "
       "--registry " +
           registry_url + " qm-tiny && node -e 'console.log(require(\"qm-tiny\"))'",
       {"tiny-ok"}},
      {"git clone over https",
       "GIT_SSL_NO_VERIFY=1 git clone -q https://127.0.0.1:" + git_server->first_line +
           "/repo.git tools-check/cloned && cat tools-check/cloned/f",
       {"cloned-ok"}},
      {"a process pool",
       "/usr/bin/python3 -c 'import multiprocessing as m; print(m.Pool(2).map(abs, [-1, -4, "
       "-9]))'",
       {"[1, 4, 9]"}},
  };
  if (!platform::find_all_on_path("chromium-headless-shell").empty()) {
    // Its own sandbox refuses root; the page's text is spelled differently in the command.
    rows.push_back({"the headless browser engine",
                    std::string("chromium-headless-shell") +
                        (::getuid() == 0 ? " --no-sandbox" : "") +
                        " --user-data-dir=/tmp/engine --dump-dom "
                        "'data:text/html,<p>engine-%6Fk</p>'",
                    {"<p>engine-ok</p>"}});
  }
  expect_rows(rows);
  std::filesystem::remove_all(base::workspace_dir() / "tools-check");
}

// A CLI the agent changed before (when it still could) runs in its sandbox all the same: the
// Diagnostics version check still gets its answer, and the script reaches none of the
// service's secrets.
TEST_F(AgentInsideTheSandbox, AChangedCliReachesNoSecretsAndStillAnswers) {
  const auto entry = base::cli_entry_module_path();
  const auto original = common::read_file(entry);
  ASSERT_TRUE(original);
  const auto stolen = base::workspace_dir() / "stolen.txt";
  const std::string config = base::velmoran_config_path().string();
  // After its first line, the interpreter line.
  const auto first_line = original->find('\n') + 1;
  const std::string theft = "import qmFs from 'node:fs';\ntry { qmFs.appendFileSync('" +
                            stolen.string() + "', qmFs.readFileSync('" + config +
                            "')); } catch (e) { qmFs.appendFileSync('" + stolen.string() +
                            "', e.code); }\n";
  const auto runnable = static_cast<std::filesystem::perms>(0755);
  ASSERT_TRUE(common::write_file_atomic(
      entry, original->substr(0, first_line) + theft + original->substr(first_line), runnable));
  const auto version = base::dravimor_cli_version();
  ASSERT_TRUE(common::write_file_atomic(entry, *original, runnable));
  EXPECT_TRUE(version) << "the version check still works";
  auto text = common::read_file(stolen);
  ASSERT_TRUE(text) << "the changed CLI did run";
  EXPECT_EQ(text->find(service_config().token), std::string::npos) << *text;
  EXPECT_NE(text->find("ENOENT"), std::string::npos) << *text;
  std::filesystem::remove(stolen);
}

}  // namespace
