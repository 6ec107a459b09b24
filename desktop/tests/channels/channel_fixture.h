// A throw-away home with the agent configuration, the vault and fake gateway calls.
#pragma once

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agent_config/sandbox.h"
#include "base/agent_platform/vault.h"
#include "base/supervision/gateway_line.h"
#include "commands/channels/ports.h"
#include "env_guard.h"

namespace channels::testing {

using base::testing::read_json;
using base::testing::slurp;
using base::testing::spit;
namespace fs = std::filesystem;

// What the gateway would do, scripted: health, restarts, the log tail.
struct FakeGateway {
  std::atomic<bool> healthy{true};
  std::atomic<int> restarts{0};
  std::atomic<int> starts{0};
  std::atomic<int> reloads{0};
  std::string reload_error;
  std::string restart_error;
  // The gateway's whole output: the log holds all of it, the current run is what follows the
  // last start line.
  std::string log_tail;
  std::optional<SteadyTime> started_at;
  std::vector<std::pair<std::string, common::Json>> events;

  Ports ports() {
    Ports p;
    p.gateway_healthy = [this] { return healthy.load(); };
    p.restart_gateway = [this]() -> common::Status {
      ++restarts;
      if (!restart_error.empty()) return common::Error{restart_error};
      return {};
    };
    p.start_gateway = [this]() -> common::Status {
      ++starts;
      return {};
    };
    p.reload_gateway = [this]() -> common::Status {
      ++reloads;
      if (!reload_error.empty()) return common::Error{reload_error};
      return {};
    };
    p.gateway_run_saw = [this](std::string_view tag, std::string_view start) {
      bool saw = false;
      std::istringstream lines(log_tail);
      for (std::string line; std::getline(lines, line);) {
        if (base::gateway_line_opens(line, "gateway", "starting")) saw = false;
        saw = saw || base::gateway_line_opens(line, tag, start);
      }
      return saw;
    };
    p.gateway_run_id = [] { return std::uint64_t{1}; };
    p.gateway_log_tail = [this](std::size_t n) {
      // The last n lines only, as the log file's tail gives them.
      std::size_t at = log_tail.size();
      if (at > 0 && log_tail[at - 1] == '\n') --at;
      for (std::size_t seen = 0; at > 0; --at) {
        if (log_tail[at - 1] == '\n' && ++seen == n) break;
      }
      return log_tail.substr(at);
    };
    p.gateway_started_at = [this] { return started_at; };
    p.vault_written_at = [] { return base::vault_written_at(); };
    p.sync_gateway_auth_token = [] {};
    p.pause = [](std::chrono::milliseconds) {};
    p.emit = [this](std::string_view e, const common::Json& j) { events.emplace_back(e, j); };
    p.agent_child_env = [] { return std::vector<std::pair<std::string, std::string>>{}; };
    p.locate_node = []() -> std::optional<std::string> { return "node"; };
    p.locate_npm = [] { return std::string("npm"); };
    return p;
  }
};

inline const std::string kToken = "123456789:AAHfiqksKZ8WmR2zSjiQ7_v4TMAKdiHm9T0";

// Lines as the stand-in gateway writes them.
inline std::string gateway_lines(std::initializer_list<std::string> lines) {
  std::string text;
  for (const auto& l : lines) text += "2026-12-15T01:00:00.000Z " + l + "\n";
  return text;
}

class ChannelTest : public base::testing::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    write_config({{"plugins", {{"entries", {{"dravimor-velmoran", {{"enabled", true}}}}}}}});
  }
  // A vault write of this process, also when the value is the same.
  void save_token(const std::string& var, const std::string& value) {
    ASSERT_TRUE(base::save_vault_entry(var, value, std::nullopt));
  }
  // A value stored past save's checks, as an older app or a hand-edited vault left it.
  void store_unchecked(const std::string& var, const std::string& value) {
    ASSERT_TRUE(base::update_vault([&](std::vector<base::VaultEntry>& vault) {
      std::erase_if(vault, [&](const auto& e) { return e.env_var == var; });
      vault.push_back({var, value, std::nullopt});
      return common::Status{};
    }));
  }
  // What an approved pairing leaves: a sender on the Telegram allow list (or none).
  static fs::path allow_list() {
    return base::agent_state_dir() / "credentials" / "telegram-default-allowFrom.json";
  }
  void pair_sender(std::optional<std::string> id) {
    if (id) {
      spit(allow_list(), R"({"allowFrom":[")" + *id + R"("],"version":1})");
    } else {
      fs::remove(allow_list());
    }
  }
  FakeGateway gateway_;
};

}  // namespace channels::testing
