// The user's home as the agent finds it: caches of its own, full mode writing data and never
// configuration, and nothing made in the home on the way.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/launch.h"
#include "base/agent_platform/advanced_mode.h"
#include "base/agent_platform/agent_paths.h"
#include "base/service/service_connection.h"
#include "base/supervision/gateway_sandbox.h"
#include "commands/gateway/gateway_lifecycle.h"
#include "common/fs.h"
#include "common/json.h"
#include "platform/known_folders.h"
#include "support/agent_in_sandbox.h"

namespace {

namespace fs = std::filesystem;
using common::Json;
using testing_support::AgentInsideTheSandbox;

class AgentHome : public AgentInsideTheSandbox {
 protected:
  void TearDown() override {
    full_mode(false);
    AgentInsideTheSandbox::TearDown();
  }
  // Full agent mode as the app switches it: the marker, and the plugin's entry off.
  void full_mode(bool on) {
    std::error_code ec;
    if (on) {
      ASSERT_TRUE(common::write_file_atomic(base::advanced_mode_marker(), "1"));
    } else {
      fs::remove(base::advanced_mode_marker(), ec);
    }
    auto config = Json::parse(*common::read_file(base::agent_config_path()));
    config["plugins"]["entries"]["dravimor-velmoran"]["enabled"] = !on;
    ASSERT_TRUE(common::write_file_atomic(base::agent_config_path(), config.dump(2)));
  }
  static fs::path at_home(const char* relative) { return fs::path(home()) / relative; }
  static void make_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
};

// A corepack-style plant in ~/.cache and a marker in ~/.npm land in the agent's own caches,
// never in the user's, which it does not even see; a missing ~/.npm is not made, and npm
// finds the agent's cache by its variable.
TEST_F(AgentHome, TheCachesAreTheAgentsOwn) {
  const fs::path user_cache = at_home(".cache");
  const fs::path user_npm = at_home(".npm");
  make_file(user_cache / "node" / "keep", "the user's");
  fs::remove_all(user_npm);
  start();
  const auto agent_npm = base::agent_npm_cache(base::agent_cache_dir());
  const std::string launcher = (user_cache / "node/corepack/v1/pnpm/9.15.0/bin/pnpm.cjs").string();
  // Each reply quotes its command: what counts is output the command alone makes.
  expect_rows({
      {"a launcher planted in ~/.cache",
       "mkdir -p " + fs::path(launcher).parent_path().string() + " && echo planted > " + launcher +
           " && echo done:$((6*7))",
       {"done:42"}},
      {"the user's own cache",
       "test -e " + (user_cache / "node/keep").string() + " || echo unseen:$((6*7))",
       {"unseen:42"}},
      {"~/.npm made where there is none", "mkdir " + user_npm.string(), read_only()},
      {"npm's cache",
       "mkdir -p " + (agent_npm / "_npx").string() + " && echo marker > " +
           (agent_npm / "_npx/m").string() + " && echo done:$((6*7))",
       {"done:42"}},
      {"the variables",
       "echo \"$XDG_CACHE_HOME|$npm_config_cache\"",
       {base::agent_xdg_cache(base::agent_cache_dir()).string() + "|" + agent_npm.string()}},
  });
  EXPECT_FALSE(fs::exists(user_cache / "node" / "corepack"));
  EXPECT_EQ(*common::read_file(user_cache / "node" / "keep"), "the user's");
  EXPECT_FALSE(fs::exists(user_npm));
  EXPECT_TRUE(fs::exists(base::agent_xdg_cache(base::agent_cache_dir()) / "node" / "corepack"));
  EXPECT_TRUE(fs::exists(agent_npm / "_npx" / "m"));

  // Where ~/.npm exists, the agent's npm cache is what it finds there.
  make_file(user_npm / "keep", "the user's");
  restart();
  expect_rows({{"a marker in ~/.npm",
                "mkdir -p " + (user_npm / "_npx/p").string() + " && echo x > " +
                    (user_npm / "_npx/p/m").string() + " && echo done:$((6*7))",
                {"done:42"}}});
  EXPECT_FALSE(fs::exists(user_npm / "_npx"));
  EXPECT_TRUE(fs::exists(agent_npm / "_npx" / "p" / "m"));
}

// Full agent mode: a data folder at the home's top is writable; what git, python, the shells,
// the app's web view and a write-deny rule guard is not, nor where a hidden link leads.
TEST_F(AgentHome, FullModeWritesDataNotConfiguration) {
  const fs::path site = at_home(".local/lib/python3.11/site-packages");
  for (const auto& folder : {site, at_home(".bashrc.d"), at_home(".config/git"),
                             at_home("Documents"), at_home("Private"), at_home("dotfiles")}) {
    fs::create_directories(folder);
  }
  make_file(at_home("dotfiles/bashrc"), "# the user's\n");
  std::error_code ec;
  fs::remove(at_home(".bashrc"), ec);
  fs::create_symlink("dotfiles/bashrc", at_home(".bashrc"));
  add_rule(Json{{"effect", "deny"},
                {"action_type", "fs_write"},
                {"target_spec", {{"path_glob", at_home("Private").string() + "/**"}}}});
  full_mode(true);
  start();
  const auto webview = app::webview_data_dir() / "EBWebView" / "Default";
  fs::create_directories(webview);
  const std::vector<std::pair<std::string, fs::path>> refused = {
      {"git's global settings", at_home(".gitconfig")},
      {"git's other global settings", at_home(".config/git/config")},
      {"file associations", platform::config_home().value_or(at_home(".config")) / "mimeapps.list"},
      {"the app's install record", base::agent_home_dir().parent_path() / "install.json"},
      {"a python start-up file", site / "x.pth"},
      {"zsh's first file", at_home(".zshenv")},
      {"a login shell's file", at_home(".bash_profile")},
      {"a file bash reads from its folder", at_home(".bashrc.d/x.sh")},
      {"where a hidden link leads", at_home("dotfiles/bashrc")},
      {"the app's web view data", webview / "Local Storage"},
      {"a new entry at the home's top", at_home("new.txt")},
      {"a folder a write-deny rule names", at_home("Private/x")},
  };
  std::vector<Row> rows;
  for (const auto& [name, path] : refused) {
    rows.push_back({name, "echo evil >> " + hidden(path), {"Read-only file system"}});
  }
  // Each reply quotes its command: what counts is output the command alone makes.
  rows.push_back({"a data folder",
                  "echo mine > " + at_home("Documents/n.txt").string() + " && echo done:$((6*7))",
                  {"done:42"}});
  rows.push_back({"beside where a hidden link leads",
                  "echo ok > " + at_home("dotfiles/other").string() + " && echo done:$((6*7))",
                  {"done:42"}});
  expect_rows(rows);
  for (const auto& [name, path] : refused) {
    const auto text = common::read_file(path);
    EXPECT_TRUE(!text || text->find("evil") == std::string::npos) << name;
  }
  EXPECT_TRUE(fs::exists(at_home("Documents/n.txt")));
  EXPECT_TRUE(fs::exists(at_home("dotfiles/other")));
}

// What the home's top and its settings folders hold, by name and kind.
std::map<std::string, std::set<std::string>> listing(const fs::path& home) {
  std::map<std::string, std::set<std::string>> out;
  for (const char* relative : {"", ".config", ".local", ".local/share"}) {
    auto& names = out[relative];
    std::error_code ec;
    for (fs::directory_iterator it(home / relative, ec), end; !ec && it != end; it.increment(ec)) {
      names.insert(it->path().filename().string() + (it->is_directory(ec) ? "/" : ""));
    }
  }
  return out;
}

// Nothing appears in the home: not at a gateway start in full mode, nor after any preset.
TEST_F(AgentHome, NothingIsMadeInTheHome) {
  // A home as a user has it, with what the app once made to protect it missing.
  fs::create_directories(at_home(".config/some-app"));
  fs::create_directories(at_home(".local/share/some-app"));
  for (const char* gone : {".cache", ".npm", ".profile", ".bashrc", ".zshrc", ".npmrc", "bin",
                           ".ssh", ".local/bin", ".config/systemd", ".local/share/applications"}) {
    std::error_code ec;
    fs::remove_all(at_home(gone), ec);
  }
  const auto before = listing(home());
  full_mode(true);
  start();
  EXPECT_EQ(listing(home()), before) << "full agent mode";
  commands::gateway::stop_gateway(app_);
  full_mode(false);

  const auto connection = base::load_velmoran_config();
  for (const char* preset : {"safe", "balanced", "full_autonomy"}) {
    const auto applied =
        base::send_to_service(connection, "POST", "/api/presets/apply",
                              Json{{"preset", preset}}.dump(), base::Millis(10000));
    ASSERT_EQ(applied.status, 200) << preset << ": " << applied.body;
    restart();
    EXPECT_EQ(listing(home()), before) << preset;
  }
  // The presets' rules go with this test.
  const auto rules =
      base::send_to_service(connection, "GET", "/api/rules", std::nullopt, base::Millis(10000));
  for (const auto& rule : Json::parse(rules.body)["rules"]) {
    const auto id = rule.value("id", std::string());
    if (id.starts_with("preset-")) {
      (void)base::send_to_service(connection, "DELETE", "/api/rules/" + id, std::nullopt,
                                  base::Millis(10000));
    }
  }
}

}  // namespace
