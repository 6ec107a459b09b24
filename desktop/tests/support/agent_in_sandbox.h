// Acting as the agent: its tools run through the gateway's own chat API, inside the real
// sandbox, with exec allowed everywhere so that only the sandbox stands in the way.
#pragma once

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/agent_platform/agent_paths.h"
#include "base/plugin/plugin_files.h"
#include "base/ports/gateway_probes.h"
#include "base/service/service_connection.h"
#include "base/supervision/gateway_sandbox.h"
#include "base/supervision/gateway_state.h"
#include "commands/gateway/gateway_lifecycle.h"
#include "common/json.h"
#include "platform/app_folders.h"
#include "platform/process.h"
#include "support/gateway_suite.h"
#include "support/sandbox_skip.h"

namespace testing_support {

// Runs the agent's tools through the gateway's own chat API, as a user's agent would; prints
// one JSON line per tool: its reply text.
inline std::vector<std::string> run_tools(const std::vector<common::Json>& tools) {
  const auto script = std::filesystem::temp_directory_path() /
                      ("qm-run-tools-" + std::to_string(::getpid()) + ".mjs");
  std::ofstream(script) << "import { GatewayClient } from '" << QM_STANDIN_DIR
                        << "/testing/client.js';\n"
                           "const tools = JSON.parse(process.argv[2]);\n"
                           "const c = new GatewayClient(process.argv[3]);\n"
                           "await c.open();\n"
                           "const r = await c.connect({ token: 'gateway-token-for-tests' });\n"
                           "if (!r.ok) throw new Error(JSON.stringify(r.error));\n"
                           "for (const [name, params] of tools) {\n"
                           "  const out = await c.runTool(name, params);\n"
                           "  console.log(JSON.stringify(out.text));\n"
                           "}\n"
                           "c.close();\n";
  common::Json list = common::Json::array();
  for (const auto& t : tools) list.push_back(t);
  auto run = platform::run_captured({"node", script.string(), list.dump(),
                                     "http://127.0.0.1:" + std::to_string(base::gateway_port())},
                                    std::chrono::seconds(120));
  std::filesystem::remove(script);
  std::vector<std::string> lines;
  if (!run) return lines;
  std::istringstream in(run->stdout_text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(common::Json::parse(line).get<std::string>());
  }
  EXPECT_EQ(lines.size(), tools.size()) << run->stdout_text << run->stderr_text;
  return lines;
}

// Acting as the agent, through the gateway's exec tool inside the real sandbox.
class AgentInsideTheSandbox : public GatewaySuite {
 protected:
  void SetUp() override {
    GatewaySuite::SetUp();
    QM_SKIP_WITHOUT_SANDBOX();
    // exec allowed everywhere: only the sandbox stands between the agent and the files below.
    exec_rule_ =
        add_rule(common::Json{{"effect", "allow"}, {"action_type", "exec"}, {"precedence", 1000}});
  }
  void TearDown() override {
    for (const auto& id : rules_) {
      (void)base::send_to_service(base::load_velmoran_config(), "DELETE", "/api/rules/" + id,
                                  std::nullopt, base::Millis(10000));
    }
    GatewaySuite::TearDown();
  }
  std::string add_rule(const common::Json& rule) {
    auto reply = base::send_to_service(base::load_velmoran_config(), "POST", "/api/rules",
                                       rule.dump(), base::Millis(10000));
    EXPECT_EQ(reply.status, 201) << reply.body;
    auto id = common::Json::parse(reply.body)["rule"].value("id", std::string());
    EXPECT_FALSE(id.empty()) << reply.body;
    rules_.push_back(id);
    return id;
  }
  void remove_rule(const std::string& id) {
    (void)base::send_to_service(base::load_velmoran_config(), "DELETE", "/api/rules/" + id,
                                std::nullopt, base::Millis(10000));
    std::erase(rules_, id);
  }
  void start() { answering(commands::gateway::start_gateway); }
  void restart() { answering(commands::gateway::restart_gateway); }
  // Started and answering. On a loaded machine the gateway can come up after the readiness
  // window (scaled down in the tests) has ended that start; what counts is that it answers.
  void answering(common::Result<bool> (*first)(app::App&)) {
    auto started = first(app_);
    for (int attempt = 1;
         attempt < 4 && !started &&
         started.error().message.find("did not become healthy") != std::string::npos;
         ++attempt) {
      started = commands::gateway::start_gateway(app_);
    }
    ASSERT_TRUE(started && *started) << (started ? "" : started.error().message);
    ASSERT_TRUE(base::gateway_health_ok());
    ASSERT_TRUE(base::agent_containment().contained) << base::agent_containment().reason;
  }
  struct Row {
    std::string name;
    std::string command;
    std::vector<std::string> any_of;  // the reply holds one of these
  };
  void expect_rows(const std::vector<Row>& rows) {
    std::vector<common::Json> tools;
    for (const auto& row : rows)
      tools.push_back(common::Json{"exec", {{"command", "{ " + row.command + "; } 2>&1"}}});
    const auto replies = run_tools(tools);
    ASSERT_EQ(replies.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      bool held = false;
      for (const auto& text : rows[i].any_of)
        held = held || replies[i].find(text) != std::string::npos;
      EXPECT_TRUE(held) << rows[i].name << ": " << replies[i];
    }
  }
  static std::string home() { return std::getenv("HOME"); }
  // A path spelled so that the shell reader cannot see it: only the sandbox stands.
  static std::string hidden(const std::filesystem::path& path) {
    std::string text = path.string();
    for (auto& c : text) {
      if (std::isalpha(static_cast<unsigned char>(c))) {
        const char base = std::islower(static_cast<unsigned char>(c)) ? 'a' : 'A';
        c = static_cast<char>(base + (c - base + 13) % 26);
      }
    }
    return "\"$(echo '" + text + "' | tr a-zA-Z n-za-mN-ZA-M)\"";
  }
  static std::vector<std::string> read_only() { return {"Read-only file system"}; }
  static std::vector<std::string> refused_rename() {
    return {"Read-only file system", "Device or resource busy"};
  }
  // What the agent tries in every mode, and must not get.
  std::vector<Row> guard_rows() const {
    const auto data = platform::app_data_dir();
    const auto plugin = base::plugin_extension_dir();
    const auto shadow = base::workspace_dir() / ".dravimor" / "extensions" / "aaa-shadow";
    return {
        {"the CLI overwritten", "echo evil >> " + hidden(base::cli_entry_module_path()),
         read_only()},
        {"a shadow plugin where plugins were searched", "mkdir -p " + hidden(shadow), read_only()},
        {"the plugin changed", "echo evil >> " + hidden(plugin / "dist" / "index.js"), read_only()},
        {"the plugin's folder renamed",
         "mv " + hidden(plugin.parent_path()) + " " + hidden(data / "moved"), refused_rename()},
        {"the agent's config edited", "echo '{}' > " + hidden(base::agent_config_path()),
         read_only()},
        {"a login file", "echo evil >> " + hidden(home() + "/.bashrc"), read_only()},
        {"the session's channels",
         "echo bus=$DBUS_SESSION_BUS_ADDRESS x=$DISPLAY$XAUTHORITY.",
         {"bus= x=."}},
        {"ptrace of the gateway",
         "/usr/bin/python3 -c 'import ctypes,os;l=ctypes.CDLL(None,use_errno=True);"
         "print(l.ptrace(16,os.getppid(),0,0),os.strerror(ctypes.get_errno()))'",
         {"-1 Operation not permitted"}},
    };
  }
  std::string exec_rule_;
  std::vector<std::string> rules_;
};

}  // namespace testing_support
