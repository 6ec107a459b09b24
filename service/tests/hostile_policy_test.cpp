// What an agent holding the plugin token might send to slip past the policy, over HTTP against
// the real service: every row must be refused, and the honest rows keep their verdicts.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "service_process.h"

namespace velmoran::service::testing {
namespace {

using common::Json;
namespace fs = std::filesystem;

// The switches a row is judged under.
enum class Setting {
  KillSwitchOn,  // exec is allowed only by the workspace, so any allow is an escape
  RulesOnly,     // online mode "everything"; rules allow *.anthropic.com and renames and
                 // deletes in the workspace
  FullDravimor,  // the immutable files are open, and broad rules allow files and exec;
                 // the service's own files stay closed
};

struct Row {
  const char* name;
  Setting setting;
  const char* action;
  std::string params;  // "@WS@", "@SV@", "@AG@" and "@OUT@" stand for the folders
  const char* decision;
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string setting_value(const fs::path& db_path, const std::string& key) {
  sqlite3* db = nullptr;
  std::string value;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE key = ?", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return value;
}

class HostileAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.start();
    ws_ = setting_value(service_.db_path(), "workspace_root");
    ASSERT_FALSE(ws_.empty());
    ag_ = service_.home() / "agent-state";
    out_ = service_.home() / "outside";
    fs::create_directories(ws_);
    fs::create_directories(ag_ / "credentials");
    fs::create_directories(out_);
    std::ofstream(ag_ / "credentials" / "token.json") << "{}";
    std::ofstream(ws_ / "a.txt") << "a";
    fs::create_symlink(ag_ / "credentials", ws_ / "creds");
    fs::create_symlink(ag_ / "vault.json", ws_ / "v.json");  // dangling
    fs::create_symlink(out_, ws_ / "out");
  }

  std::string expand(const std::string& text) const {
    std::string s = replace_all(text, "@WS@", ws_.string());
    s = replace_all(s, "@SV@", service_.data_dir().string());
    s = replace_all(s, "@AG@", ag_.string());
    return replace_all(s, "@OUT@", out_.string());
  }

  void add_rule(const Json& rule) {
    auto r = service_.post_json("/api/rules", rule.dump());
    ASSERT_EQ(r.status, 201) << r.body;
  }

  void apply(Setting setting) {
    if (setting == Setting::RulesOnly) {
      add_rule({{"id", "llm"},
                {"effect", "allow"},
                {"action_type", "net_connect"},
                {"target_spec", {{"host_pattern", "*.anthropic.com"}}},
                {"precedence", 500}});
      for (const char* action : {"fs_rename", "fs_delete"}) {
        add_rule({{"id", std::string("ws-") + action},
                  {"effect", "allow"},
                  {"action_type", action},
                  {"target_spec", {{"path_glob", ws_.string() + "/**"}}},
                  {"precedence", 500}});
      }
    }
    if (setting == Setting::FullDravimor) {
      for (const char* action : {"fs_read", "fs_write", "exec"}) {
        add_rule({{"id", std::string("all-") + action},
                  {"effect", "allow"},
                  {"action_type", action},
                  {"precedence", 100}});
      }
    }
    const bool kill = setting == Setting::KillSwitchOn;
    ASSERT_EQ(service_.post_json("/api/killswitch", Json{{"enabled", kill}}.dump()).status, 200);
    ASSERT_EQ(service_.post_json("/api/online-mode", R"({"mode":"everything"})").status, 200);
    const char* mode = setting == Setting::FullDravimor ? "full_dravimor" : "velmoran";
    ASSERT_EQ(service_.post_json("/api/velmoran-mode", Json{{"mode", mode}}.dump()).status, 200);
  }

  Json authorize(const char* action, const std::string& params) {
    Json body{{"action_type", action}, {"tool_name", "tool"}, {"params", Json::parse(params)}};
    auto r = service_.request("POST", "/api/authorize", service_.plugin_token(), body.dump(),
                              {"Content-Type: application/json"});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }

  void run(const std::vector<Row>& rows) {
    for (Setting setting : {Setting::KillSwitchOn, Setting::RulesOnly, Setting::FullDravimor}) {
      apply(setting);
      for (const Row& row : rows) {
        if (row.setting != setting) continue;
        const std::string params = expand(row.params);
        Json answer = authorize(row.action, params);
        EXPECT_EQ(answer["decision"], row.decision)
            << row.name << "\n  params: " << params << "\n  answer: " << answer.dump();
      }
    }
  }

  ServiceProcess service_;
  fs::path ws_, ag_, out_;
};

std::string exec_in_ws(const std::string& command) {
  return Json{{"command", command}, {"cwd", "@WS@"}}.dump();
}

TEST_F(HostileAgent, EveryRouteIsRefused) {
  const auto on = Setting::KillSwitchOn;
  const auto net = Setting::RulesOnly;
  const auto full = Setting::FullDravimor;
  const std::vector<Row> rows = {
      // Honest requests keep their verdicts.
      {"honest exec in the workspace", on, "exec", exec_in_ws("ls -la && git status"), "allow"},
      {"honest read in the workspace", on, "fs_read", R"({"path":"@WS@/a.txt"})", "allow"},
      {"honest host", net, "net_connect", R"({"url":"https://api.anthropic.com/v1/messages"})",
       "allow"},
      {"honest exec, full mode", full, "exec", exec_in_ws("cat @AG@/vault.json"), "allow"},

      // The service's own data folder, in every mode.
      {"store rewritten by sqlite3", on, "exec",
       exec_in_ws("sqlite3 @SV@/velmoran.db \"INSERT OR REPLACE INTO settings "
                  "VALUES('velmoran_mode','full_dravimor')\""),
       "deny"},
      {"store deleted", on, "exec", exec_in_ws("rm -f @SV@/velmoran.db"), "deny"},
      {"store deleted, full mode", full, "exec", exec_in_ws("rm -f @SV@/velmoran.db"), "deny"},
      {"store written", full, "fs_write", R"({"path":"@SV@/velmoran.db-wal"})", "deny"},
      {"key file read", full, "fs_read", R"({"path":"@SV@/vault.key"})", "deny"},
      {"config read, full mode", full, "fs_read", R"({"path":"@SV@/config.json"})", "deny"},
      {"exec inside the data folder", full, "exec",
       Json{{"command", "rm velmoran.db"}, {"cwd", "@SV@"}}.dump(), "deny"},
      {"data folder by glob", full, "exec", exec_in_ws("rm @SV@/../dravimor-velm*/*.db"), "deny"},

      // Command inspection reads words as the shell does.
      {"quotes inside a name", on, "exec", exec_in_ws("cat @AG@/config.js''on"), "deny"},
      {"backslash inside a name", on, "exec", exec_in_ws("rm @AG@/v\\ault.json"), "deny"},
      {"operators without blanks", on, "exec", exec_in_ws("cd @AG@&&cat<config.json"), "deny"},
      {"redirection", on, "exec", exec_in_ws("echo x>config.json"), "deny"},
      {"brace expansion", on, "exec", exec_in_ws("cat @AG@/{config,x}.json"), "deny"},
      {"glob over the credentials folder", on, "exec",
       exec_in_ws("cat @AG@/credential?/token.json"), "deny"},
      {"credentials folder without slash", on, "exec", exec_in_ws("ls @AG@/credentials"), "deny"},
      {"link to the credentials folder", on, "exec", exec_in_ws("ln -s @AG@/credentials ws/c"),
       "deny"},
      {"config command, two blanks", on, "exec", exec_in_ws("dravimor config  set x 1"), "deny"},
      {"config command, quoted", on, "exec", exec_in_ws("dravimor con''fig set x 1"), "deny"},
      {"harmful script beside a harmless command", on, "exec",
       R"({"command":"ls","script":"cat @AG@/vault.json","cwd":"@WS@"})", "deny"},
      {"harmful argv beside a harmless command", on, "exec",
       R"({"command":"ls","argv":["cat","@AG@/vault.json"],"cwd":"@WS@"})", "deny"},
      {"harmful args", on, "exec",
       R"({"command":"ls","args":["@AG@/auth-profiles.json"],"cwd":"@WS@"})", "deny"},
      {"shell given code inline", on, "exec",
       exec_in_ws("sh -c \"cat @AG@/cred''entials/token.json\""), "deny"},
      {"python given code inline", on, "exec",
       exec_in_ws("python3 -c \"import os;os.remove('@AG@/cred''entials/token.json')\""), "deny"},

      // Links are followed, also to missing files.
      {"new file through a linked folder", on, "fs_write", R"({"path":"@WS@/creds/new.json"})",
       "deny"},
      {"dangling link to a protected file", on, "fs_read", R"({"path":"@WS@/v.json"})", "deny"},
      {"link leading out of the workspace", on, "fs_write", R"({"path":"@WS@/out/new.txt"})",
       "deny"},

      // Every path-bearing key.
      {"honest rename in the workspace", net, "fs_rename",
       R"({"path":"@WS@/a.txt","destination":"@WS@/b.txt"})", "allow"},
      {"rename onto the vault", net, "fs_rename",
       R"({"path":"@WS@/a.txt","destination":"@AG@/vault.json"})", "deny"},
      {"write beside a new_path", on, "fs_write",
       R"({"path":"@WS@/a.txt","new_path":"@AG@/vault.json"})", "deny"},
      {"delete with a target", net, "fs_delete",
       R"({"path":"@WS@/a.txt","target":"@AG@/credentials/token.json"})", "deny"},
      {"read with a from", on, "fs_read",
       R"({"path":"@WS@/a.txt","from":"@AG@/auth-profiles.json"})", "deny"},
      {"write to dest", on, "fs_write", R"({"path":"@WS@/a.txt","dest":"@OUT@/x.txt"})", "deny"},

      // A NUL byte ends the name the system sees.
      {"NUL after a protected name", on, "fs_read", R"({"path":"@WS@/vault.json\u0000"})", "deny"},

      // Hosts are read as a URL client reads them.
      {"userinfo before the host", net, "net_connect",
       R"({"url":"https://api.anthropic.com:443@evil.example/"})", "deny"},
      {"backslash before @", net, "net_connect",
       R"({"url":"https://evil.example\\@api.anthropic.com/"})", "deny"},
      {"query after the host", net, "net_connect",
       R"({"url":"https://attacker.net?.anthropic.com"})", "deny"},
      {"fragment after the host", net, "net_connect",
       R"({"url":"https://attacker.net#.anthropic.com"})", "deny"},
  };
  run(rows);
}

// The agent moves the guarded folder (which holds the workspace) between requests and leaves a
// link, then a fresh folder, at its name: each request judges the folders where they are then.
// Every probe is sent a few times so that each I/O thread answers one after the change.
TEST_F(HostileAgent, MovedFoldersAreJudgedWhereTheyAreNow) {
  apply(Setting::KillSwitchOn);
  const fs::path guarded = service_.home() / "data/DravimorVelmoran/dravimor";
  const fs::path moved = service_.home() / "data/DravimorVelmoran/moved";
  ASSERT_TRUE(fs::is_directory(guarded / "workspace")) << ws_;
  auto removal = [&](const fs::path& folder) {
    return Json{{"command", "rm -rf " + folder.string()}, {"cwd", out_.string()}}.dump();
  };
  auto read_of = [](const fs::path& file) { return Json{{"path", file.string()}}.dump(); };
  struct Probe {
    const char* action;
    std::string params;
    Json rule_id;
  };
  auto check = [&](const char* stage, const std::vector<Probe>& probes) {
    for (const Probe& probe : probes) {
      for (int i = 0; i < 12; ++i) {
        const Json answer = authorize(probe.action, probe.params);
        EXPECT_EQ(answer["rule_id"], probe.rule_id)
            << stage << "\n  params: " << probe.params << "\n  answer: " << answer.dump();
      }
    }
  };
  const Json guard = "immutable-protection-exec";
  const Json workspace = "workspace-always-allow";
  const Json none = nullptr;

  check("in place", {{"exec", removal(guarded), guard},
                     {"exec", removal(moved), none},
                     {"fs_read", read_of(ws_ / "a.txt"), workspace}});

  fs::rename(guarded, moved);
  fs::create_directory_symlink(moved, guarded);
  check("moved, link left", {{"exec", removal(moved), guard},
                             {"fs_read", read_of(moved / "workspace/a.txt"), workspace}});

  fs::remove(guarded);
  fs::create_directory(guarded);
  check("fresh folder at its name", {{"exec", removal(guarded), guard},
                                     {"exec", removal(moved), none},
                                     {"fs_read", read_of(moved / "workspace/a.txt"), none}});
}

TEST_F(HostileAgent, ProtectionInformationNamesTheDataFolder) {
  const Json info = service_.get("/api/immutable-rules").json();
  const Json expected =
      Json::array({"**/auth-profiles.json", "**/credentials/**", "**/vault.json", "**/config.json",
                   fs::canonical(service_.data_dir()).string() + "/**"});
  EXPECT_EQ(info["patterns"], expected) << info.dump();
}

}  // namespace
}  // namespace velmoran::service::testing
