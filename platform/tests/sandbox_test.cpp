#include "platform/sandbox.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "env_guard.h"
#include "platform/process.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "qm-sandbox-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool has_run(const std::vector<std::string>& argv, std::vector<std::string> run) {
  return std::search(argv.begin(), argv.end(), run.begin(), run.end()) != argv.end();
}

TEST(Sandbox, ArgvIsBubblewrapsOptionsThenTheCommand) {
  TempFolder dir;
  const fs::path hidden = dir.path() / "data", plugin = dir.path() / "plugin";
  fs::create_directories(plugin);
  const auto argv = sandbox_argv({"/usr/bin/bwrap", {hidden}, {plugin}}, {"node", "gw.js", "a b"});
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(argv.front(), "/usr/bin/bwrap");
  EXPECT_TRUE(fs::is_directory(hidden)) << "a cover needs its mount point";
  const std::string h = fs::canonical(hidden).string(), p = fs::canonical(plugin).string();
  for (const auto& run : std::vector<std::vector<std::string>>{
           {"--bind", "/", "/"},
           {"--unshare-pid"},
           {"--die-with-parent"},
           {"--new-session"},
           {"--cap-drop", "ALL"},
           {"--tmpfs", h, "--remount-ro", h},
           {"--ro-bind", p, p},
           {"--", "node", "gw.js", "a b"},
       }) {
    EXPECT_TRUE(has_run(argv, run)) << run.front();
  }
  EXPECT_FALSE(has_run(argv, {"--unshare-net"})) << "the gateway reaches the service on loopback";
  EXPECT_FALSE(has_run(argv, {"--clearenv"})) << "the environment stays as it is";
  EXPECT_EQ(std::vector<std::string>(argv.end() - 3, argv.end()),
            (std::vector<std::string>{"node", "gw.js", "a b"}));
}

TEST(Sandbox, ProbeSaysWhyItCannotStart) {
  auto missing = probe_sandbox("/nonexistent/bwrap");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.reason.find("not installed"), std::string::npos) << missing.reason;
  EXPECT_FALSE(probe_sandbox({}).ok);
  // A binary that starts but is not bubblewrap fails like one that cannot start.
  auto wrong = probe_sandbox("/bin/false");
  EXPECT_FALSE(wrong.ok);
  EXPECT_FALSE(wrong.reason.empty());
}

// What runs inside can neither see the hidden folder nor write the read-only one, nor see or
// signal processes outside; its environment and the rest of the file system are as outside.
TEST(Sandbox, HidesFoldersAndProcesses) {
  const fs::path bwrap = find_bwrap();
  const SandboxProbe probe = probe_sandbox(bwrap);
  if (!probe.ok) GTEST_SKIP() << probe.reason;
  TempFolder dir;
  const fs::path hidden = dir.path() / "data", plugin = dir.path() / "plugin",
                 open = dir.path() / "open";
  for (const auto& f : {hidden, plugin, open}) fs::create_directories(f);
  std::ofstream(hidden / "config.json") << "ADMIN-CANARY";
  std::ofstream(plugin / "index.js") << "plugin";
  ScopedEnv marker("QM_SANDBOX_MARKER", "passed-through");
  const std::string script =
      "cat " + (hidden / "config.json").string() + "; ls -A " + hidden.string() + "; touch " +
      (hidden / "x").string() + " && echo WROTE-HIDDEN; ln " + (hidden / "config.json").string() +
      " " + (open / "l").string() + " && echo LINKED; echo changed > " +
      (plugin / "index.js").string() + " && echo WROTE-PLUGIN; kill -0 " +
      std::to_string(::getpid()) + " && echo SIGNALLED; echo env=$QM_SANDBOX_MARKER; touch " +
      (open / "y").string() + " && echo WROTE-OPEN; echo pid=$$";
  auto run =
      run_captured(sandbox_argv({bwrap, {hidden}, {plugin}}, {"/bin/sh", "-c", script}), 30s);
  ASSERT_TRUE(run) << run.error().message;
  const std::string& out = run->stdout_text;
  for (const char* never :
       {"ADMIN-CANARY", "config.json", "WROTE-HIDDEN", "LINKED", "WROTE-PLUGIN", "SIGNALLED"}) {
    EXPECT_EQ(out.find(never), std::string::npos) << never << " in " << out;
  }
  EXPECT_NE(out.find("env=passed-through"), std::string::npos) << out;
  EXPECT_NE(out.find("WROTE-OPEN"), std::string::npos) << out << run->stderr_text;
  EXPECT_TRUE(fs::exists(open / "y"));
  std::ifstream staged(plugin / "index.js");
  std::string plugin_text;
  std::getline(staged, plugin_text);
  EXPECT_EQ(plugin_text, "plugin");
  EXPECT_TRUE(fs::exists(hidden / "config.json")) << "the cover hides; it does not remove";
}

}  // namespace
}  // namespace platform
