// The command contract: names are unique, and every name the pages call is registered or
// listed as not built yet.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_table.h"
#include "webview/shell_operations.h"

namespace {

namespace fs = std::filesystem;

std::set<std::string> registered_names() {
  auto names = app::build_command_table().names();
  return {names.begin(), names.end()};
}

// What a page may call: the registered commands and the shell's own operations.
std::set<std::string> callable_names() {
  auto names = registered_names();
  for (auto op : shell::kShellOperations) names.emplace(op);
  return names;
}

// `invoke('name'` and `invoke("name"` in the text, the name a literal.
std::vector<std::string> invoked_names(const std::string& text) {
  std::vector<std::string> out;
  for (auto at = text.find("invoke("); at != std::string::npos; at = text.find("invoke(", at + 1)) {
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_')) {
      continue;
    }
    auto i = at + 7;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t')) ++i;
    if (i >= text.size() || (text[i] != '\'' && text[i] != '"')) continue;
    char quote = text[i];
    auto end = text.find(quote, i + 1);
    if (end == std::string::npos) continue;
    out.push_back(text.substr(i + 1, end - i - 1));
  }
  return out;
}

std::map<std::string, std::string> front_end_calls(const fs::path& ui) {
  std::map<std::string, std::string> calls;  // name -> first file calling it
  for (auto it = fs::recursive_directory_iterator(ui); it != fs::recursive_directory_iterator();
       ++it) {
    auto name = it->path().filename().string();
    if (it->is_directory() && (name == "node_modules" || name == "dist")) {
      it.disable_recursion_pending();
      continue;
    }
    auto ext = it->path().extension().string();
    if (!it->is_regular_file() || (ext != ".js" && ext != ".jsx" && ext != ".mjs")) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    for (auto& called : invoked_names(text.str())) {
      calls.emplace(called, fs::relative(it->path(), ui).generic_string());
    }
  }
  return calls;
}

std::set<std::string> not_yet_built() {
  std::ifstream in(QM_NOT_YET_BUILT);
  std::set<std::string> names;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    names.insert(line);
  }
  return names;
}

TEST(CommandManifest, EveryNameThePagesCallIsRegisteredOrListed) {
  auto registered = callable_names();
  auto pending = not_yet_built();
  auto calls = front_end_calls(QM_UI_DIR);
  ASSERT_FALSE(calls.empty()) << "no invoke('name' call found under " << QM_UI_DIR;
  for (const auto& [name, file] : calls) {
    EXPECT_TRUE(registered.count(name) || pending.count(name))
        << "\"" << name << "\" (called in " << file
        << ") is neither registered nor in tests/manifest/not_yet_built.txt";
  }
}

TEST(CommandManifest, ListedNamesAreNotBuiltYet) {
  auto registered = registered_names();
  for (const auto& name : not_yet_built()) {
    EXPECT_FALSE(registered.count(name))
        << "\"" << name << "\" is registered now: remove it from not_yet_built.txt";
  }
}

// Building the table aborts on a name registered twice, the end-to-end commands included.
TEST(CommandManifest, TheTablesBuildWithUniqueNames) {
  auto plain = registered_names();
  EXPECT_GT(plain.size(), 50u);
  ::setenv("QUENMARLE_E2E", "1", 1);
  auto with_e2e = registered_names();
  ::unsetenv("QUENMARLE_E2E");
  EXPECT_TRUE(with_e2e.count("e2e_emit"));
  EXPECT_EQ(with_e2e.size(), plain.size() + 1);
}

TEST(CommandManifestDeathTest, ADuplicateNameAbortsAtStart) {
  EXPECT_DEATH(
      {
        app::CommandTable table;
        table.add("same_name", app::Exec::Sync, [] {});
        table.add("same_name", app::Exec::Async, [] {});
      },
      "\"same_name\" is registered twice");
}

TEST(CommandManifest, InvokedNamesAreReadFromLiteralCallsOnly) {
  auto names = invoked_names(
      "invoke('a_b', {}); invoke(\"c\"); invoke( 'd' ); invoke(cmd, {}); reinvoke('x'); "
      "invoke(`t`)");
  EXPECT_EQ(names, (std::vector<std::string>{"a_b", "c", "d"}));
}

}  // namespace
