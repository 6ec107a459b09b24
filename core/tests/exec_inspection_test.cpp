/*
 * Checks the exec-command inspector from the outside: check_exec_command takes a request's params
 * object and returns either no value or a finding sentence, and the tests compare that sentence's
 * opening and closing words. CommandTable drives the one-argument form with bare command strings,
 * CommandSources checks how the command text is gathered from params keys, and ShellReading and
 * ServiceFilesInEveryMode pass service files and a mode flag to the fuller form. The last test
 * fills the glob cache through wildcard_matches_protected_name and glob_matches, and checks its
 * size with glob_cache_bytes.
 */
#include "velmoran/core/exec_inspection.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include "velmoran/core/glob.h"
#include "velmoran/core/service_files.h"

namespace velmoran::core {
namespace {

using common::Json;

// Wraps a bare string as the params object {"command": ...} and uses the one-argument overload, so
// CommandTable rows need no JSON.
std::optional<std::string> check(const std::string& command) {
  return check_exec_command(Json{{"command", command}});
}

TEST(ExecInspection, CommandTable) {
  struct Case {
    std::string command;
    std::string finding_start;  // "" when the command passes
  };
  // Rows pin the edges of each check: 'cat TAMSK.MD' passes while 'copy TAMSK.MD backup.md' is
  // refused, 'cat *.txt' passes while 'cat conf*.json' is refused, and 'cat a[' with its unclosed
  // bracket passes. The '.cred/credentials' grep row passes here but is refused by the fuller form
  // in ShellReading.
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
      {"grep -r x /home/u/.cred/credentials", ""},  // the earlier checks alone; see ShellReading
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
      // Only the opening is compared, so a row spells out no more of the message than it cares
      // about; on failure the whole finding is printed.
      EXPECT_EQ(finding->substr(0, c.finding_start.size()), c.finding_start) << *finding;
      // Every finding in this table, whatever its kind, must close with the same override
      // sentence.
      EXPECT_TRUE(finding->ends_with("Override requires Full Dravimor mode.")) << *finding;
    }
  }
}

TEST(ExecInspection, CommandSources) {
  // Non-string argv entries are dropped before the rest are joined with spaces:
  // ["cat",3,"vault.json"] becomes "cat vault.json", which the next call then judges like a typed
  // command.
  EXPECT_EQ(exec_command_text(Json::parse(R"({"argv":["cat",3,"vault.json"]})")), "cat vault.json");
  auto argv = check_exec_command(Json::parse(R"({"argv":["cat",3,"vault.json"]})"));
  ASSERT_TRUE(argv.has_value());
  EXPECT_EQ(*argv,
            "Exec command 'cat vault.json' references protected path 'vault.json' (matches "
            "immutable pattern '**/vault.json'). No command may access immutable files. Override "
            "requires Full Dravimor mode.");
  // A non-string command, or an argv with no strings in it, gives no command text and therefore no
  // finding.
  EXPECT_EQ(check_exec_command(Json::parse(R"({"command":5})")), std::nullopt);
  EXPECT_EQ(check_exec_command(Json::parse(R"({"argv":[1,2]})")), std::nullopt);
  // With both keys present, the joined text comes from "command", not "script". The fuller
  // inspection in ShellReading still reads each key separately.
  EXPECT_EQ(exec_command_text(Json::parse(R"({"script":"a","command":"b"})")), "b");
}

TEST(ExecInspection, Tokens) {
  // Whitespace, quotes, ';', parentheses, '|', backticks and braces all split words, and none of
  // them is kept in a token.
  EXPECT_EQ(command_tokens("a  \"b c\";(d)|e`f`{g}\th'i'"),
            (std::vector<std::string_view>{"a", "b", "c", "d", "e", "f", "g", "h", "i"}));
  // A wildcard word is tested against the protected file names. '*.md' and 'AUTH-*' could name
  // one, '*.txt' cannot, and '[vault.json' with its unclosed bracket matches nothing.
  EXPECT_TRUE(wildcard_matches_protected_name("*.md"));
  EXPECT_TRUE(wildcard_matches_protected_name("AUTH-*"));
  EXPECT_FALSE(wildcard_matches_protected_name("*.txt"));
  EXPECT_FALSE(wildcard_matches_protected_name("[vault.json"));
}

// The full inspection: every command key, each read as a shell reads it.
TEST(ExecInspection, ShellReading) {
  // No service files are given, so only the agent's protected paths apply. The mode flag below is
  // true, the mode in which those paths are guarded; ServiceFilesInEveryMode uses false, where
  // they are open.
  const ServiceFiles none;
  struct Case {
    std::string params;
    std::string finding_start;  // "" when the command passes
  };
  // Each row hides a protected name the way a shell would undo it: adjacent empty quotes
  // ('config.js''on' reads as config.json), brace expansion, a '?' or bracket class, a quoted or
  // backslashed word, a second params key such as "script" or "args", or a script handed to bash,
  // node or perl. The finding quotes the text it read, so the "cmd"/"args" row names only the
  // joined args.
  const Case cases[] = {
      {R"({"command":"grep -r x /home/u/.cred/credentials"})",
       "Exec command 'grep -r x /home/u/.cred/credentials' references protected credentials"},
      {R"({"command":"cat /a/config.js''on"})",
       "Exec command 'cat /a/config.js''on' references protected path '/a/config.json'"},
      {R"({"command":"cat /a/{config,x}.json"})",
       "Exec command 'cat /a/{config,x}.json' "
       "references protected path '/a/config.json'"},
      {R"({"command":"cat /a/credential?/t.json"})",
       "Exec command 'cat /a/credential?/t.json' "
       "references protected credentials"},
      {R"({"command":"cat /a/*/vau[l]t.json"})", "Exec command 'cat /a/*/vau[l]t.json' uses glob"},
      {R"({"command":"dravimor con''fig set x"})",
       "Exec command 'dravimor con''fig set x' "
       "modifies protected configuration"},
      {R"({"command":"ls","script":"cat v\\ault.json"})",
       "Exec command 'cat v\\ault.json' "
       "references protected path"},
      {R"({"cmd":"ls","args":["-l","x/auth-profiles.json"]})",
       "Exec command '-l x/auth-profiles.json' references protected path"},
      {R"({"command":"bash -lc 'cat a;cat vault.json'"})",
       "Exec command 'bash -lc 'cat "
       "a;cat vault.json'' references"},
      {R"j({"argv":["node","-e","fs.readdirSync(\"/x/credentials\")"]})j",
       "Exec command 'node -e fs.readdirSync(\"/x/credentials\")' references protected "
       "credentials"},
      {R"j({"command":"perl -e 'unlink q(/x/vault.json)'"})j", "Exec command 'perl -e"},
      {R"({"command":"cmd /c type x\\config.json"})", "Exec command 'cmd /c type x\\config.json'"},
      // Honest commands pass.
      {R"({"command":"git commit -m \"fix: read {config} later\" && npm test"})", ""},
      {R"j({"command":"python3 -c 'print(1+1)'","cwd":"/w"})j", ""},
      {R"({"command":"find . -name '*.py' | xargs wc -l"})", ""},
      {R"({"command":"echo {a,b}.txt > list.txt"})", ""},
  };
  for (const auto& c : cases) {
    auto finding = check_exec_command(Json::parse(c.params), none, true);
    if (c.finding_start.empty()) {
      EXPECT_EQ(finding, std::nullopt) << c.params;
    } else {
      ASSERT_TRUE(finding.has_value()) << c.params;
      EXPECT_EQ(finding->substr(0, c.finding_start.size()), c.finding_start) << *finding;
    }
  }
}

// Service files are refused even with the mode flag false, where the agent's immutable files are
// open. Any of these counts: a symlinked folder, a glob over the data folder's name, a database
// sidecar named directly, a cwd inside the data folder, or a path inside a script.
TEST(ExecInspection, ServiceFilesInEveryMode) {
  testing::TempDir dir;
  const auto data = dir.path() / "dravimor-velmoran";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(dir.path() / "ws");
  // ws/sv points at the data folder, so 'rm sv/key' run from ws reaches it only through the link.
  std::filesystem::create_symlink(data, dir.path() / "ws" / "sv");
  const ServiceFiles own =
      make_service_files(data, dir.path() / "db" / "velmoran.db", data / "config.json");
  const std::string d = data.string();
  const std::string ws = (dir.path() / "ws").string();
  const std::pair<Json, bool> cases[] = {
      {Json{{"command", "sqlite3 " + d + "/velmoran.db 'DELETE FROM rules'"}}, true},
      {Json{{"command", "rm -rf " + dir.path().string() + "/dravimor-velm*"}}, true},
      {Json{{"command", "cat x/velmoran.db-wal"}}, true},
      {Json{{"command", "rm sv/key"}, {"cwd", ws}}, true},
      {Json{{"command", "ls"}, {"cwd", d}}, true},
      {Json{{"command", "python3 -c \"open('" + d + "/vault.key')\""}}, true},
      {Json{{"command", "cat " + ws + "/notes.txt"}, {"cwd", ws}}, false},
      {Json{{"command", "cat /x/vault.json"}}, false},  // immutable files are open in this mode
  };
  for (const auto& [params, refused] : cases) {
    auto finding = check_exec_command(params, own, false);
    // Prints the finding, or nothing, so a wrong verdict shows its reason.
    EXPECT_EQ(finding.has_value(), refused) << params.dump() << " -> " << finding.value_or("");
    if (finding) {
      // Findings about service files end with "in any mode." instead of the override sentence.
      EXPECT_TRUE(finding->ends_with("in any mode.")) << *finding;
    }
  }
}

// Each huge pattern is a star, 262,144 'a's and its index, so all 64 differ. Together they exceed
// 16 MiB, yet the cache must stay under 64 KiB, which means none of them is kept.
TEST(GlobCache, BoundedByBytes) {
  // Long agent-made patterns are not kept; many short ones stay under the byte bound.
  for (int i = 0; i < 64; ++i) {
    const std::string huge = "*" + std::string(256 * 1024, 'a') + std::to_string(i);
    EXPECT_FALSE(wildcard_matches_protected_name(huge));
  }
  EXPECT_LT(glob_cache_bytes(), 64u * 1024);
  // 20,000 distinct short patterns must leave something cached, but no more than 2 MiB.
  for (int i = 0; i < 20000; ++i) (void)glob_matches("*" + std::to_string(i) + "*[a-z]?.json", "x");
  EXPECT_LE(glob_cache_bytes(), 2u * 1024 * 1024);
  EXPECT_GT(glob_cache_bytes(), 0u);
}

}  // namespace
}  // namespace velmoran::core
