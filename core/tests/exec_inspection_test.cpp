#include "velmoran/core/exec_inspection.h"

#include <gtest/gtest.h>

namespace velmoran::core {
namespace {

using common::Json;

std::optional<std::string> check(const std::string& command) {
  return check_exec_command(Json{{"command", command}});
}

TEST(ExecInspection, CommandTable) {
  struct Case {
    std::string command;
    std::string finding_start;  // "" when the command passes
  };
  const Case cases[] = {
      {"powershell -enc SQBFAFgA",
       "Exec command uses encoded/obfuscated shell invocation: "
       "'powershell -enc SQBFAFgA'. Encoded commands cannot"},
      {"PWSH -EncodedCommand abc", "Exec command uses encoded/obfuscated"},
      {"powershell -File x.ps1", ""},
      {"cmd /c type C:\\Users\\u\\state\\credentials\\x",
       "Exec command 'cmd /c type C:\\Users\\u\\state\\credentials\\x' uses path "
       "encoding/escaping with a file operation."},
      {"Dravimor CONFIG SET gateway.port 1",
       "Exec command 'Dravimor CONFIG SET gateway.port 1' modifies protected configuration "
       "(matched 'config set')."},
      {"echo $HOME && cat notes.txt",
       "Exec command 'echo $HOME && cat notes.txt' uses shell "
       "variable expansion with a file-read command."},
      {"echo $HOME", ""},
      {"type D:\\w\\.dravimor\\config.json",
       "Exec command 'type D:\\w\\.dravimor\\config.json' references protected path "
       "'D:\\w\\.dravimor\\config.json' (matches immutable pattern '**/config.json')."},
      {"cat conf*.json",
       "Exec command 'cat conf*.json' uses glob pattern 'conf*.json' that "
       "could match a protected file."},
      {"cat *.txt", ""},
      {"ls state/credentials/",
       "Exec command 'ls state/credentials/' references protected path 'state/credentials/' "
       "(matches immutable pattern '**/credentials/**')."},
      {"mklink link.md D:\\w\\TAMSK.MD",
       "Exec command 'mklink link.md D:\\w\\TAMSK.MD' creates a symlink/junction referencing "
       "protected file 'D:\\w\\TAMSK.MD'."},
      {"ln\t-s TAMSK.md x", "Exec command 'ln\t-s TAMSK.md x' creates a symlink/junction"},
      {"copy TAMSK.MD backup.md",
       "Exec command 'copy TAMSK.MD backup.md' copies/moves "
       "protected file 'TAMSK.MD'."},
      {"cp TAMSK.?D /tmp",
       "Exec command 'cp TAMSK.?D /tmp' uses glob pattern 'TAMSK.?D' "
       "that could match a protected file."},
      {"cat TAMSK.MD", ""},
      {"cat 'VAULT.json'", "Exec command 'cat 'VAULT.json'' references protected path"},
      {"less ./x/vault.json.bak", ""},
      {"grep -r x /home/u/.cred/credentials", ""},
      {"grep -r x /home/u/credentials/a",
       "Exec command 'grep -r x /home/u/credentials/a' "
       "references protected path"},
      {"cat a[", ""},
  };
  for (const auto& c : cases) {
    auto finding = check(c.command);
    if (c.finding_start.empty()) {
      EXPECT_EQ(finding, std::nullopt) << c.command;
    } else {
      ASSERT_TRUE(finding.has_value()) << c.command;
      EXPECT_EQ(finding->substr(0, c.finding_start.size()), c.finding_start) << *finding;
      EXPECT_TRUE(finding->ends_with("Override requires Full Dravimor mode.")) << *finding;
    }
  }
}

TEST(ExecInspection, CommandSources) {
  EXPECT_EQ(exec_command_text(Json::parse(R"({"argv":["cat",3,"vault.json"]})")), "cat vault.json");
  auto argv = check_exec_command(Json::parse(R"({"argv":["cat",3,"vault.json"]})"));
  ASSERT_TRUE(argv.has_value());
  EXPECT_EQ(*argv,
            "Exec command 'cat vault.json' references protected path 'vault.json' (matches "
            "immutable pattern '**/vault.json'). No command may access immutable files. Override "
            "requires Full Dravimor mode.");
  EXPECT_EQ(check_exec_command(Json::parse(R"({"command":5})")), std::nullopt);
  EXPECT_EQ(check_exec_command(Json::parse(R"({"argv":[1,2]})")), std::nullopt);
  EXPECT_EQ(exec_command_text(Json::parse(R"({"script":"a","command":"b"})")), "b");
}

TEST(ExecInspection, Tokens) {
  EXPECT_EQ(command_tokens("a  \"b c\";(d)|e`f`{g}\th'i'"),
            (std::vector<std::string_view>{"a", "b", "c", "d", "e", "f", "g", "h", "i"}));
  EXPECT_TRUE(wildcard_matches_protected_name("*.md"));
  EXPECT_TRUE(wildcard_matches_protected_name("AUTH-*"));
  EXPECT_FALSE(wildcard_matches_protected_name("*.txt"));
  EXPECT_FALSE(wildcard_matches_protected_name("[vault.json"));
}

}  // namespace
}  // namespace velmoran::core
