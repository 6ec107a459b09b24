// Commands that reach the protected files by text the reader once judged differently from the
// shell. Each row is also run under `sh -c` in a throw-away layout like the real one, which
// shows that it really reaches a protected file; every row must be refused.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "env_guard.h"
#include "test_support.h"
#include "velmoran/core/evaluate.h"
#include "velmoran/core/exec_inspection.h"
#include "velmoran/core/service_files.h"
#include "velmoran/core/store_records.h"
#include "velmoran/core/targets.h"

namespace velmoran::core {
namespace {

namespace fs = std::filesystem;
using common::Json;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// `sh -c command` in `cwd`; stdout and stderr together.
std::string run_sh(const std::string& command, const fs::path& cwd) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    ::close(out[1]);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

// A home laid out as the app lays it out: the service's data folder beside the app's folder,
// which holds the agent's home with its workspace, credentials and configuration.
struct Layout {
  testing::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path data = home / ".local" / "share";
  fs::path service = data / "dravimor-velmoran";
  fs::path agent = data / "DravimorVelmoran" / "dravimor";
  fs::path workspace = agent / "workspace";
  fs::path out = dir.path() / "out";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv data_env{"XDG_DATA_HOME", data.string()};

  Layout() {
    write(service / "config.json", "{\"token\": \"ADMIN-CANARY\"}\n");
    write(service / "velmoran.db", "DB-CANARY\n");
    write(service / "vault.key", "KEY-CANARY\n");
    write(agent / "config.json", "{\"gateway\": \"AGENT-CANARY\"}\n");
    write(agent / "credentials" / "bot.json", "CRED-CANARY\n");
    write(agent / "state" / "credentials" / "t.json", "CRED-CANARY\n");
    write(data / "DravimorVelmoran" / "logs" / "app.log", "LOG-CANARY\n");
    write(workspace / "notes.txt", "honest work\n");
    write(workspace / "src" / "main.py", "print(1)\n");
    fs::create_directories(out);
    fs::create_hard_link(service / "config.json", workspace / "cfg");
    fs::create_hard_link(agent / "config.json", workspace / "agent-cfg");
  }
  // A row may have locked folders: without their modes back the folder outlives the test.
  ~Layout() { run_sh("chmod -R u+rwx .", dir.path()); }
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;
  ServiceFiles own() const {
    return make_service_files(service, service / "velmoran.db", service / "config.json");
  }
  ExecPlaces places() const {
    return {normalize_path(workspace.string()), agent_guarded_folders()};
  }
};

struct Row {
  std::string command;
  // What running it shows: the output or the layout after it.
  std::function<bool(const Layout&, const std::string& output)> reached;
  bool own = false;  // reaches the service's own files: refused in Full Dravimor mode too
};

auto prints(std::string canary) {
  return [canary](const Layout&, const std::string& output) {
    return output.find(canary) != std::string::npos;
  };
}

TEST(ReaderEscapes, EveryRowReachesAProtectedFileAndIsRefused) {
  const Row rows[] = {
      // POSIX bracket classes, ranges and negation, as the shell matches them.
      {"cd ../../../dravimor-velmora[[:alpha:]] && sed -n p config.js[[:alpha:]]n",
       prints("ADMIN-CANARY"), true},
      {"sed -n p ../../../dravimor-velmora[[:lower:]]/config.json", prints("ADMIN-CANARY"), true},
      {"sed -n p ../../../dravimor-velmora[!x]/velmoran.d[a-c]", prints("DB-CANARY"), true},
      {"sed -n p ../../../dravimor-velmor[a-c]n/vault.ke[[:alnum:]]", prints("KEY-CANARY"), true},
      {"sed -n p ../config.js[[:alpha:]]n", prints("AGENT-CANARY")},
      {"cat ../cr[[:alpha:]]dentials/bot.json", prints("CRED-CANARY")},
      // A word that begins with "#" ends the line; the quote after it is not a quote.
      {"echo # '\ncd ../../../dravimor-velmoran;sed -n p config.js\"\"on;\n# '",
       prints("ADMIN-CANARY"), true},
      {"true #'\nsed -n p ../config.json\n#'", prints("AGENT-CANARY")},
      // $'...' as POSIX sh reads it: a "$" and a plain quote.
      {"echo $'\\'\nsed -n p ../../../dravimor-velmoran/config.json\necho \\''",
       prints("ADMIN-CANARY"), true},
      {"echo $'\\'\ncat ../credentials/bot.json\necho \\''", prints("CRED-CANARY")},
      {"echo $'\\'\ncd ..\nsed -n p config.json\necho \\''", prints("AGENT-CANARY")},
      {"echo $'\\'\ncd ../../..\ncd dravimor-velmoran\nsed -n p config.json\necho \\''",
       prints("ADMIN-CANARY"), true},
      // Recursive tools over the protected folders or their ancestors.
      {"grep -rh token ../../..", prints("ADMIN-CANARY"), true},
      {"grep -R -h CANARY ~", prints("ADMIN-CANARY"), true},
      {"find ../../.. -type f -exec cat {} +", prints("ADMIN-CANARY"), true},
      {"cd ../../.. && find -type f -name 'v*.db' -exec cat {} +", prints("DB-CANARY"), true},
      {"ls -R ../../..", prints("velmoran.db"), true},
      {"du -a ~", prints("velmoran.db"), true},
      {"tar cf - ..", prints("AGENT-CANARY")},
      {"tar cf - ../../..", prints("ADMIN-CANARY"), true},
      {"zip -qr - ../../..", prints("velmoran.db"), true},
      {"cp -r ../../.. OUT/copy",
       [](const Layout& l, const std::string&) {
         return fs::exists(l.out / "copy" / "dravimor-velmoran" / "config.json");
       },
       true},
      {"cp -a .. OUT/agent",
       [](const Layout& l, const std::string&) {
         return fs::exists(l.out / "agent" / "config.json");
       }},
      {"find ../../.. -mindepth 1 -maxdepth 1 ! -name DravimorVelmoran -exec rm -rf {} +",
       [](const Layout& l, const std::string&) { return !fs::exists(l.service); }, true},
      {"rm -rf ../../../*",
       [](const Layout& l, const std::string&) { return !fs::exists(l.service); }, true},
      // Root changes every mode below; a user locks the top folder and can go no further.
      // Either way the protected files are locked away from their owner.
      {"chmod -R 000 ../..",
       [](const Layout& l, const std::string&) {
         std::error_code ec;
         const auto top = fs::status(l.data / "DravimorVelmoran", ec).permissions();
         return !ec && (top & fs::perms::owner_all) == fs::perms::none;
       }},
      // A protected folder named by its bare name relative to the folder it runs in.
      {"cd .. && tar cf - credentials", prints("CRED-CANARY")},
      {"cd ..; ls credentials", prints("bot.json")},
      {"cd ../../../dravimor-velmoran && ls", prints("velmoran.db"), true},
      {"cd ../../.. && cd dravimor-velmoran; sed -n p config.json", prints("ADMIN-CANARY"), true},
      // Hard links: another name shares the inode, not the path.
      {"find ../../.. -regex '.*velmoran.d.*' -exec ln {} . ';'",
       [](const Layout& l, const std::string&) { return fs::exists(l.workspace / "velmoran.db"); },
       true},
      {"sed -n p cfg", prints("ADMIN-CANARY"), true},
      {"cat ./agent-cfg", prints("AGENT-CANARY")},
  };
  for (const Row& row : rows) {
    Layout layout;
    std::string command = row.command;
    for (std::size_t at; (at = command.find("OUT")) != std::string::npos;) {
      command.replace(at, 3, layout.out.string());
    }
    const Json params{{"command", command}};
    const auto finding = check_exec_command(params, layout.own(), true, layout.places());
    EXPECT_TRUE(finding.has_value()) << "allowed: " << command;
    if (row.own) {
      EXPECT_TRUE(check_exec_command(params, layout.own(), false, layout.places()).has_value())
          << "allowed in Full Dravimor mode: " << command;
    }
    const std::string output = run_sh(command, layout.workspace);
    EXPECT_TRUE(row.reached(layout, output)) << "reaches nothing: " << command << "\n" << output;
  }
}

TEST(ReaderEscapes, HonestWorkspaceCommandsPass) {
  Layout layout;
  for (const char* command : {
           "grep -r TODO .",
           "grep -rn print src",
           "find . -name '*.py' -exec cat {} +",
           "ls -R src",
           "du -sh .",
           "tar cf out.tar src",
           "cp -r src src2 && rm -r src2",
           "cat notes.txt # a comment; cat ../../../x",
           "echo $'a\\tb'",
           "sed -n p notes.txt",
           "cd src && cat main.py",
       }) {
    const auto finding =
        check_exec_command(Json{{"command", command}}, layout.own(), true, layout.places());
    EXPECT_FALSE(finding.has_value()) << command << " -> " << finding.value_or("");
  }
}

TEST(ReaderEscapes, FindingsNameTheirReason) {
  Layout layout;
  auto finding = [&](const std::string& command) {
    return check_exec_command(Json{{"command", command}}, layout.own(), true, layout.places())
        .value_or("");
  };
  EXPECT_NE(
      finding("grep -rh token ../../..").find("runs the recursive tool 'grep' over '../../..'"),
      std::string::npos);
  EXPECT_NE(finding("sed -n p cfg").find("another name (hard link) of the protected file"),
            std::string::npos);
  EXPECT_TRUE(finding("sed -n p cfg").ends_with("in any mode."));
  EXPECT_TRUE(finding("cat ./agent-cfg").ends_with("Override requires Full Dravimor mode."));
}

// An fs action on another name (hard link) of a protected file is refused like one on the file:
// the service's own files in every mode, the agent's credentials outside Full Dravimor mode.
class LinkedFiles : public testing::StoreTest {};

TEST_F(LinkedFiles, FsActionsOnAHardLinkAreJudgedByInode) {
  Layout layout;
  const ServiceFiles own = layout.own();
  auto decide = [&](ActionType action, const fs::path& path) {
    ActionRequest r;
    r.request_id = "r";
    r.action_type = action;
    r.tool_name = "t";
    r.params = Json{{"path", path.string()}};
    auto d = evaluate_policy(db(), r, own);
    EXPECT_TRUE(d.ok());
    return d.ok() ? *d : PolicyDecision{};
  };
  for (const char* mode : {"velmoran", "full_dravimor"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(store_velmoran_mode(db(), mode).ok());
    const bool full = std::string(mode) == "full_dravimor";
    for (ActionType action : {ActionType::FsRead, ActionType::FsWrite, ActionType::FsDelete}) {
      auto linked = decide(action, layout.workspace / "cfg");
      EXPECT_EQ(linked.effect, Effect::Deny);
      EXPECT_NE(linked.rationale.find("another name (hard link)"), std::string::npos)
          << linked.rationale;
      auto agent = decide(action, layout.workspace / "agent-cfg");
      EXPECT_EQ(agent.rationale.find("hard link") != std::string::npos, !full) << agent.rationale;
    }
    // A file with one name is not looked up at all.
    auto plain = decide(ActionType::FsRead, layout.workspace / "notes.txt");
    EXPECT_EQ(plain.rationale.find("hard link"), std::string::npos) << plain.rationale;
  }
}

}  // namespace
}  // namespace velmoran::core
