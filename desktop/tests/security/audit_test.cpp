// The security audit against the real service, the stand-in agent platform installed with npm
// (its CLI's doctor and config validate, its gateway) and the real staged plugin.
#include <fstream>
#include <functional>
#include <thread>

#include "app/subsystem_ports.h"
#include "base/agent_platform/advanced_mode.h"
#include "base/agent_platform/agent_cli.h"
#include "base/agent_platform/agent_paths.h"
#include "base/plugin/plugin_files.h"
#include "base/ports/gateway_probes.h"
#include "commands/security/audit.h"
#include "common/fs.h"
#include "security/service_fixture.h"
#include "support/sandbox_skip.h"
#include "support/standin_install.h"

namespace {

namespace sec = commands::security;
using common::Json;

class AuditTest : public testing_support::RealServiceSuite {
 protected:
  static void SetUpTestSuite() {
    RealServiceSuite::SetUpTestSuite();
    testing_support::install_standin_cli(home_->root());
  }

  void SetUp() override {
    RealServiceSuite::SetUp();
    ::unsetenv("DRAVIMOR_STUB_FAIL_COMMANDS");
    std::error_code ec;
    std::filesystem::remove(base::advanced_mode_marker(), ec);
    std::filesystem::create_directories(base::agent_state_dir());
    std::filesystem::create_directories(base::agent_home_dir() / "workspace");
    base::ensure_plugin_staged(app_);
    write_config(good_config());
  }
  void TearDown() override { ::unsetenv("DRAVIMOR_STUB_FAIL_COMMANDS"); }

  static Json good_config() {
    return {{"gateway",
             {{"mode", "local"},
              {"bind", "loopback"},
              {"auth", {{"mode", "token"}, {"token", "gateway-token"}}}}},
            {"plugins",
             {{"allow", {"dravimor-velmoran"}},
              {"load", {{"paths", {base::plugin_extension_dir().string()}}}},
              {"entries",
               {{"dravimor-velmoran",
                 {{"enabled", true},
                  {"config", {{"endpoint", connection().url}, {"failClosed", true}}}}}}}}}};
  }
  static void write_config(const Json& doc) {
    ASSERT_TRUE(common::write_file_atomic(base::agent_config_path(), doc.dump(2)));
  }

  // The stand-in's gateway on the port the audit probes.
  static platform::ChildProcess start_gateway() {
    auto command = base::dravimor_cli_env(*base::managed_dravimor_cmd());
    std::vector<std::string> argv{command.program,
                                  "gateway",
                                  "run",
                                  "--bind",
                                  "loopback",
                                  "--port",
                                  std::to_string(base::gateway_port())};
    platform::SpawnOptions options;
    options.env = command.env;
    options.env.emplace_back("DRAVIMOR_STUB_SKIP_PLUGINS", "1");
    options.null_stdin = true;
    auto child = platform::ChildProcess::spawn(argv, options);
    EXPECT_TRUE(child);
    for (int i = 0; i < 100 && !base::tcp_port_probe(base::gateway_port()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::move(*child);
  }

  static Json find_check(const Json& report, const std::string& id) {
    for (const auto& c : report["checks"]) {
      if (c["id"] == id) return c;
    }
    return nullptr;
  }
};

TEST_F(AuditTest, EveryCheckPassesOnAGuardedInstallation) {
  QM_SKIP_WITHOUT_SANDBOX();
  auto gateway = start_gateway();
  auto report = sec::run_security_audit(app_, app::security_ports().version_report);
  std::vector<std::string> ids;
  for (const auto& c : report["checks"]) {
    ids.push_back(c["id"]);
    EXPECT_EQ(c["ok"], true) << c.dump();
  }
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "doctor", "config_validate", "audit_chain", "plugin_enforcement",
                     "token_alignment", "version_consistency", "gateway_health",
                     "agent_containment", "velmoran_service", "config_secrets", "trust_boundary"}));
  EXPECT_EQ(report["pass_count"], 11);
  EXPECT_EQ(report["total_count"], 11);
  EXPECT_EQ(report["overall_ok"], true);
  EXPECT_EQ(report["mode"], "velmoran");
  EXPECT_EQ(find_check(report, "velmoran_service")["detail"], "Listening at " + connection().url);
  EXPECT_EQ(find_check(report, "gateway_health")["detail"], "TCP probe: ok, HTTP probe: ok");
  EXPECT_EQ(find_check(report, "version_consistency")["summary"], "All versions aligned");
  auto text = report.dump();
  EXPECT_LT(text.find("\"checks\""), text.find("\"mode\""));
  EXPECT_LT(text.find("\"timestamp\""), text.find("\"total_count\""));
  EXPECT_TRUE(shell_.saw("setup-log", Json{{"step", "security-audit"},
                                           {"level", "info"},
                                           {"message", "$ dravimor doctor --non-interactive"}}));
}

TEST_F(AuditTest, EachCheckFailsOnItsOwnFault) {
  struct Row {
    std::string name;
    std::function<void()> fault;
    std::string id;
    std::string summary;
    std::string detail;  // empty: not compared
  };
  auto with = [](const std::function<void(Json&)>& change) {
    return [change] {
      Json doc = good_config();
      change(doc);
      write_config(doc);
    };
  };
  const std::string state = base::agent_state_dir().string();
  const std::vector<Row> rows = {
      {"doctor exits 1", [] { ::setenv("DRAVIMOR_STUB_FAIL_COMMANDS", "doctor", 1); }, "doctor",
       "Doctor reported issues", ""},
      {"doctor finds no state folder", [state] { std::filesystem::remove_all(state); }, "doctor",
       "Doctor reported issues", ""},
      {"port out of range", with([](Json& d) { d["gateway"]["port"] = 70000; }), "config_validate",
       "Configuration has issues",
       "\nConfig invalid: " + base::agent_config_path().string() +
           "\n  - gateway.port: must be an integer from 1 to 65535"},
      {"tampered chain",
       [this] {
         decision("exec", "bash", {{"command", "ls"}});
         sql("UPDATE audit_log SET rationale = 'edited' WHERE seq = (SELECT MAX(seq) FROM "
             "audit_log)");
       },
       "audit_chain", "Audit chain could not be verified or is broken", ""},
      {"plugin disabled",
       with([](Json& d) { d["plugins"]["entries"]["dravimor-velmoran"]["enabled"] = false; }),
       "plugin_enforcement", "Velmoran plugin is NOT enforcing \u2014 actions are unprotected",
       "Plugin not enabled in config.json (plugins.entries.dravimor-velmoran.enabled != true)"},
      {"stale token", with([](Json& d) {
         d["gateway"]["auth"].erase("token");
         d["gateway"]["controlUi"] = {{"token", nullptr}};
       }),
       "token_alignment", "Token alignment issues detected",
       "gateway.auth.token is not set; stale gateway.controlUi.token found (should be removed)"},
      {"agent CLI gone",
       [] {
         auto entry = base::cli_entry_module_path();
         std::filesystem::rename(entry, entry.string() + ".away");
       },
       "version_consistency", "Version mismatch detected",
       "Issues: Dravimor CLI not installed. Run setup."},
      {"no gateway", [] {}, "gateway_health", "Gateway is not reachable",
       "TCP probe: failed, HTTP probe: failed"},
      {"credentials in env", with([](Json& d) {
         d["env"] = {{"OPENAI_API_KEY", "sk-x"},
                     {"MY_TOKEN", "t"},
                     {"PATH_KEY", ""},
                     {"API_KEY", 5},
                     {"Monkey", "m"}};
       }),
       "config_secrets", "Plaintext credentials found in config",
       "env.MY_TOKEN contains a plaintext credential; env.Monkey contains a plaintext "
       "credential; env.OPENAI_API_KEY contains a plaintext credential"},
      {"no config to read", [] { std::filesystem::remove(base::agent_config_path()); },
       "config_secrets", "Config could not be checked for credentials",
       "Could not read Dravimor config.json"},
      {"wide bind and remote", with([](Json& d) {
         d["gateway"]["bind"] = "0.0.0.0";
         d["gateway"]["remote"] = {{"enabled", true}};
       }),
       "trust_boundary", "Trust boundary may be wider than recommended",
       "Gateway bound to '0.0.0.0' \u2014 not loopback-only; Remote access is enabled. Per "
       "Dravimor security model, this gateway should serve one trusted operator."},
      {"upper-case localhost", with([](Json& d) { d["gateway"]["bind"] = "LOCALHOST"; }),
       "trust_boundary", "Trust boundary may be wider than recommended", ""},
      {"config not JSON", [] { std::ofstream(base::agent_config_path()) << "{\"gateway\": "; },
       "trust_boundary", "Trust boundary could not be verified",
       "Could not parse Dravimor config.json"},
      {"bubblewrap cannot start", [] { ::setenv("QUENMARLE_BWRAP", "/nonexistent/bwrap", 1); },
       "agent_containment", "agent not contained",
       "bubblewrap is not installed at /nonexistent/bwrap"},
      // Last: the service is stopped.
      {"service stopped", [this] { ASSERT_TRUE(base::stop_service(app_)); }, "velmoran_service",
       "Velmoran service is not reachable", "Service did not respond to health check"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    row.fault();
    auto report = sec::run_security_audit(app_, app::security_ports().version_report);
    auto c = find_check(report, row.id);
    EXPECT_EQ(c["ok"], false) << c.dump();
    EXPECT_EQ(c["summary"], row.summary);
    if (!row.detail.empty()) {
      EXPECT_EQ(c["detail"], row.detail);
    }
    EXPECT_EQ(report["overall_ok"], false);
    EXPECT_EQ(report["checks"].size(), 11u);
    if (row.name == "doctor finds no state folder") {
      EXPECT_FALSE(std::filesystem::exists(state)) << "the audit repairs nothing";
    }
    if (row.name == "agent CLI gone") {
      EXPECT_EQ(find_check(report, "doctor")["detail"], "Velmoran-managed dravimor not found");
      EXPECT_EQ(find_check(report, "doctor")["summary"], "Doctor command unavailable");
      auto entry = base::cli_entry_module_path();
      std::filesystem::rename(entry.string() + ".away", entry);
    }
    if (row.name == "bubblewrap cannot start") ::unsetenv("QUENMARLE_BWRAP");
    if (row.name == "service stopped") {
      EXPECT_EQ(find_check(report, "audit_chain")["ok"], false);
      auto version = find_check(report, "version_consistency");
      EXPECT_EQ(version["ok"], false) << "an unverified version is no pass";
      EXPECT_TRUE(version["summary"].get<std::string>().starts_with("Version check partial"));
    }
  }
}

TEST_F(AuditTest, FullModeNeverCallsThePluginActive) {
  // Enabled again in the config (as the security fix does) or not: full mode starts the
  // gateway without it.
  for (bool enabled : {false, true}) {
    Json doc = good_config();
    doc["plugins"]["entries"]["dravimor-velmoran"]["enabled"] = enabled;
    write_config(doc);
    std::ofstream(base::advanced_mode_marker()) << "1";
    auto report = sec::run_security_audit(app_, app::security_ports().version_report);
    auto c = find_check(report, "plugin_enforcement");
    EXPECT_EQ(c["ok"], true) << enabled;
    EXPECT_EQ(c["summary"],
              "Full Dravimor mode: the plugin does not enforce policies (expected in this mode)")
        << enabled;
    EXPECT_EQ(report["mode"], "full_dravimor");
  }
}

}  // namespace
