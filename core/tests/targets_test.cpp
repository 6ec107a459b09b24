#include "velmoran/core/targets.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "test_support.h"
#include "velmoran/core/glob.h"

namespace velmoran::core {
namespace {

using testing::TempDir;

TEST(ExtractPath, FirstTextKeyInOrder) {
  EXPECT_EQ(extract_path(Json::parse(R"({"path":5,"file_path":"C:\\Temp\\A.TXT"})")),
            "c:/temp/a.txt");
  EXPECT_EQ(extract_path(Json::parse(R"({"dir":"/b","src":"/a"})")), "/a");
  EXPECT_EQ(extract_path(Json::parse(R"({"cwd":"/a"})")), std::nullopt);
  EXPECT_EQ(extract_path(Json::parse(R"(["path"])")), std::nullopt);
  EXPECT_EQ(extract_path(Json(nullptr)), std::nullopt);
}

TEST(NormalizePath, LexicalForms) {
  const std::string cwd = std::filesystem::current_path().string();
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Users\\U\\Work\\..\\A.txt", "c:/users/u/a.txt"},
      {"c:/x/./y//z/", "c:/x/y/z"},
      {"C:\\..\\..\\w", "c:/w"},
      {"/no/such/dir/../File.TXT", "/no/such/File.TXT"},
      {"/no/such\\Mixed\\Case", "/no/such/Mixed/Case"},
      {"/../../etc", "/etc"},
      {"a\\..\\b-missing.txt", cwd + "/b-missing.txt"},
      {"./missing/./x", cwd + "/missing/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_path(in), out) << in;
}

TEST(NormalizePath, ResolvesLinksAndKeepsCaseOnLinux) {
  TempDir dir;
  const auto real = dir.path() / "Real";
  std::filesystem::create_directories(real);
  { std::ofstream(real / "Config.JSON") << "{}"; }
  std::filesystem::create_symlink(real / "Config.JSON", dir.path() / "innocent.txt");
  const std::string base = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(normalize_path((dir.path() / "innocent.txt").string()), base + "/Real/Config.JSON");
  EXPECT_EQ(normalize_path((dir.path() / "Real" / ".." / "Real").string()), base + "/Real");
  EXPECT_FALSE(paths_case_insensitive());
}

TEST(ExtractHost, Forms) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"url":"https://Api.Example.COM:8443/v1/x"})", "Api.Example.COM"},
      {R"({"url":"ftp://files.example.com/x"})", "files.example.com"},
      {R"({"url":7,"endpoint":"http://e.x"})", "e.x"},
      {R"({"domain":"d.example"})", "d.example"},
      {R"({"address":"x"})", std::nullopt},
  };
  for (const auto& [params, host] : cases) {
    EXPECT_EQ(extract_host(Json::parse(params)), host) << params;
  }
}

TEST(ExtractPathTexts, EveryPathKeyInOrder) {
  EXPECT_EQ(extract_path_texts(Json::parse(
                R"({"to":"/t","path":"/p","destination":"/d","paths":["/x",3,"/y"],"cwd":"/c"})")),
            (std::vector<std::string>{"/p", "/d", "/t", "/x", "/y"}));
  EXPECT_TRUE(extract_path_texts(Json::parse(R"(["path"])")).empty());
}

TEST(NormalizePath, FollowsLinksBelowMissingParts) {
  TempDir dir;
  const std::string base = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directories(dir.path() / "secret");
  std::filesystem::create_directories(dir.path() / "ws");
  std::filesystem::create_symlink(dir.path() / "secret", dir.path() / "ws" / "in");
  std::filesystem::create_symlink(dir.path() / "secret" / "gone.json",
                                  dir.path() / "ws" / "dangling");
  std::filesystem::create_symlink("../secret", dir.path() / "ws" / "relative");
  std::filesystem::create_symlink(dir.path() / "ws" / "loop", dir.path() / "ws" / "loop");
  const std::string ws = (dir.path() / "ws").string();
  const std::pair<std::string, std::string> cases[] = {
      {ws + "/in/new/file.json", base + "/secret/new/file.json"},
      {ws + "/dangling", base + "/secret/gone.json"},
      {ws + "/relative/x", base + "/secret/x"},
      {ws + "/missing/../in/x", base + "/secret/x"},
      {ws + "/in/../x", base + "/x"},
      {ws + "/loop/x", base + "/ws/loop/x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_path(in), out) << in;
  // As written, links not followed.
  EXPECT_EQ(lexical_path(ws + "/in/new/../file.json"), ws + "/in/file.json");
}

// Where a descriptor is and where a path leads are read anew each time: a folder moved, a link
// swapped between two calls, and a forked child's own descriptors.
TEST(NormalizePath, SeesEachChangeBetweenCalls) {
  TempDir dir;
  const std::string base = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directories(dir.path() / "a");
  std::filesystem::create_directories(dir.path() / "b");
  const auto link = dir.path() / "link";
  std::filesystem::create_symlink(dir.path() / "a", link);
  EXPECT_EQ(normalize_path((link / "f").string()), base + "/a/f");
  std::filesystem::remove(link);
  std::filesystem::create_symlink(dir.path() / "b", link);
  EXPECT_EQ(normalize_path((link / "f").string()), base + "/b/f");

  const int fd = ::open((dir.path() / "a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(descriptor_path(fd), base + "/a");
  std::filesystem::rename(dir.path() / "a", dir.path() / "moved");
  EXPECT_EQ(descriptor_path(fd), base + "/moved");

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A descriptor only the child has, at a number the parent may not use at all.
    ::close(fd);
    const int mine = ::open((dir.path() / "b").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::_exit(mine >= 0 && descriptor_path(mine) == base + "/b" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(fd);
}

TEST(IsPathWithin, PrefixOnPartBoundary) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"c:/w/sub/f", "C:\\W\\", true},
      {"c:/w", "c:/w", true},
      {"c:/w/a", "c:/w", true},
      {"c:/work", "c:/w", false},
      {"c:/w2/f", "C:\\W\\", false},
      {"/home/u/ws/a", "/home/u/ws/", true},
      {"/home/u/WS/a", "/home/u/ws", false},
      {"/home/u/ws/../x", "/home/u/ws", false},
  };
  for (const auto& [path, root, inside] : cases) {
    EXPECT_EQ(is_path_within(path, root), inside) << path << " in " << root;
  }
}

TEST(GlobMatch, SyntaxTable) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"**/credentials/**", "c:/users/u/state/credentials/token.json", true},
      {"**/config.json", "c:/x/myconfig.json", false},
      {"**/config.json", "c:/x/config.json", true},
      {"**/vault.json", "vault.json", true},
      {"**/TAMSK.MD", "/w/tamsk.md", true},
      {"C:\\Users\\**", "c:/users/u/x", true},
      {"*.txt", "/a/b/c.txt", true},  // `*` crosses folders
      {"/a/?.txt", "/a/b.txt", true},
      {"/a/?.txt", "/a/bb.txt", false},
      {"/a/[bc].txt", "/a/c.txt", true},
      {"/a/[!bc].txt", "/a/c.txt", false},
      {"/a/[a-c].txt", "/a/b.txt", true},
      {"/a/{x,y}.txt", "/a/y.txt", true},
      {"/a/{x,y}.txt", "/a/z.txt", false},
      {"/a/**/b", "/a/b", true},
      {"/a/**/b", "/a/x/y/b", true},
      {"/a/**", "/a/x/y", true},
      {"/a/b**", "/a/bcd/e", true},
      {"/a/[b", "/a/[b", false},  // unclosed bracket: matches nothing
      {"/a/{x", "/a/{x", false},
      {"/a/{x,{y}}", "/a/y", false},
      {"/a\\b", "/a/b", true},  // backslash is a separator, not an escape
      {"/a/(b)+.txt", "/a/(b)+.txt", true},
      {"/a/$^.txt", "/a/$^.txt", true},
  };
  for (const auto& [pattern, path, expected] : cases) {
    EXPECT_EQ(glob_match(pattern, path), expected) << pattern << " vs " << path;
  }
}

TEST(Wildcard, SyntaxTable) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"dravimor cron*", "dravimor cron list", true},
      {"dravimor cron*", "Dravimor cron list", false},
      {"git *", "git push origin/main", true},
      {"l?", "ls", true},
      {"[!x]s", "ls", true},
      {"rm [", "rm [", false},
      {"a**b", "axxb", false},  // `**` only as a whole part
      {"/usr/**/ls", "/usr/bin/ls", true},
      {"{a,b}", "{a,b}", true},
      {"a\\b", "a\\b", true},
  };
  for (const auto& [pattern, text, expected] : cases) {
    EXPECT_EQ(wildcard_matches(pattern, text), expected) << pattern << " vs " << text;
  }
  EXPECT_FALSE(wildcard_is_valid("rm ["));
  EXPECT_TRUE(glob_is_valid("**/x"));
}

TEST(ExtractConnectHost, AuthorityParsedWhole) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"url":"https://api.openai.com/v1"})", "api.openai.com"},
      {R"({"url":"https://u:p@api.openai.com:443/v1"})", "api.openai.com"},
      {R"({"url":"https://api.openai.com:443@evil.example/"})", "evil.example"},
      {R"({"url":"https://evil.example?x=.api.openai.com"})", "evil.example"},
      {R"({"url":"https://evil.example#.api.openai.com"})", "evil.example"},
      {R"({"url":"https://evil.example\\@api.openai.com"})", "evil.example"},
      {R"({"url":"wss://[::1]:8080/x"})", "::1"},
      {R"({"host":"example.com:443"})", "example.com"},
      {R"({"address":"x"})", std::nullopt},
  };
  for (const auto& [params, host] : cases) {
    EXPECT_EQ(extract_host(Json::parse(params)), host) << params;
  }
  EXPECT_FALSE(is_api_host_allowed("evil.example/.api.openai.com"));
  EXPECT_FALSE(is_api_host_allowed("x@api.openai.com"));
}

TEST(ApiHosts, ExactAndSubdomains) {
  EXPECT_TRUE(is_api_host_allowed("api.anthropic.com"));
  EXPECT_TRUE(is_api_host_allowed("eu.api.openai.com"));
  EXPECT_TRUE(is_api_host_allowed("openrouter.ai"));
  EXPECT_TRUE(is_api_host_allowed("bedrock-runtime.us-east-1.amazonaws.com"));
  EXPECT_FALSE(is_api_host_allowed("API.ANTHROPIC.COM"));
  EXPECT_FALSE(is_api_host_allowed("evilapi.anthropic.com.example"));
  EXPECT_FALSE(is_api_host_allowed("notopenrouter.ai"));
  EXPECT_FALSE(is_api_host_allowed("example.com"));
}

}  // namespace
}  // namespace velmoran::core
