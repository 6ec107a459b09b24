/*
 * Tests for the bubblewrap sandbox builder and its probes. Two tests run nothing: one checks the
 * order of the arguments sandbox_argv emits, the other checks which bwrap binaries count as
 * trusted. The RealSandbox fixture finds bwrap and skips every test when probe_sandbox refuses it.
 * Its run() turns a spec and a shell script into a captured run, optionally with the seccomp
 * program attached. The remaining tests run real commands inside and check writes, hidden folders,
 * signals, Unix sockets, /proc access and the two probes.
 */
#include "platform/sandbox.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "env_guard.h"
#include "platform/process.h"
#include "platform/socket_probe.h"
#include "platform/unix_listener.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh directory under the working directory, removed with everything in it when the object
// goes out of scope.
class TempFolder {
 public:
  TempFolder() {
    // Not under /tmp: the sandbox's /tmp is its own.
    const fs::path base = fs::current_path() / "sandbox-test-tmp";
    fs::create_directories(base);
    // mkdtemp replaces the trailing XXXXXX in place, so the template must live in a writable
    // buffer such as this string's data().
    std::string tmpl = (base / "qm-sandbox-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    // The error_code overload reports failure here instead of throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Index where `run` first appears as a contiguous stretch of `argv`, or -1. Example: argv
// {"bwrap","--tmpfs","/tmp"} and run {"--tmpfs","/tmp"} give 1. An empty run matches at 0.
std::ptrdiff_t position(const std::vector<std::string>& argv, std::vector<std::string> run) {
  auto at = std::search(argv.begin(), argv.end(), run.begin(), run.end());
  return at == argv.end() ? -1 : at - argv.begin();
}

TEST(Sandbox, ArgvBindsInOrderThenCoversThenTheCommand) {
  TempFolder dir;
  const fs::path data = dir.path() / "data", open = dir.path() / "open", guarded = open / "guarded",
                 plugin = dir.path() / "stage";
  fs::create_directories(guarded);
  fs::create_directories(plugin);
  SandboxSpec spec;
  spec.bwrap = "/usr/bin/bwrap";
  spec.binds = {{open, Access::Writable}, {guarded, Access::ReadOnly}};
  spec.hidden = {data};
  spec.inner_mounts = {{plugin, data / "plugins" / "p", false}};
  spec.seccomp_fd = 3;
  // sandbox_argv is expected to create the covered folder, because the tmpfs cover needs an
  // existing mount point.
  const auto argv = sandbox_argv(spec, {"node", "gw.js", "a b"});
  EXPECT_TRUE(fs::is_directory(data)) << "a cover needs its mount point";
  // fs::canonical needs the paths to exist, which the folders created above ensure; the argv is
  // expected to hold these resolved forms.
  const std::string d = fs::canonical(data).string(), o = fs::canonical(open).string(),
                    g = fs::canonical(guarded).string(), p = fs::canonical(plugin).string();
  // Each run must start after the previous one. So the cover comes after the binds, the inner
  // mount after the cover, and the read-only remount after the inner mount.
  const std::vector<std::vector<std::string>> in_order = {
      {"/usr/bin/bwrap", "--ro-bind", "/", "/"},
      {"--tmpfs", "/tmp"},
      {"--bind-try", o, o},
      {"--ro-bind-try", g, g},
      {"--tmpfs", d},
      {"--ro-bind-try", p, d + "/plugins/p"},
      {"--remount-ro", d},
      {"--seccomp", "3"},
      {"--", "node", "gw.js", "a b"},
  };
  // Starting at -1 lets the first run sit at index 0, while a missing run (-1) fails the
  // greater-than check.
  std::ptrdiff_t before = -1;
  for (const auto& run : in_order) {
    const auto at = position(argv, run);
    EXPECT_GT(at, before) << run.front() << " missing or out of order";
    before = at;
  }
  // These flags only have to be present somewhere.
  for (const auto& run : std::vector<std::vector<std::string>>{
           {"--unshare-pid"}, {"--die-with-parent"}, {"--new-session"}, {"--cap-drop", "ALL"}}) {
    EXPECT_GE(position(argv, run), 0) << run.front();
  }
  EXPECT_LT(position(argv, {"--unshare-net"}), 0) << "the gateway reaches the service on loopback";
  EXPECT_LT(position(argv, {"--bind", "/", "/"}), 0) << "the root stays read-only";
}

TEST(Sandbox, OnlyARootOwnedBwrapInASystemFolderIsTrusted) {
  TempFolder dir;
  const fs::path copy = dir.path() / "bwrap";
  // A fake bwrap that drops its first argument and execs the rest, made executable for the owner
  // only.
  std::ofstream(copy) << "#!/bin/sh\nshift; exec \"$@\"\n";
  fs::permissions(copy, fs::perms::owner_all);
  struct Case {
    fs::path binary;
    const char* says;
  };
  // Every case must be refused with a reason containing `says`. The "/usr/bin/../../" case
  // lexically starts in a system folder but resolves to the copy, so it must be judged after
  // resolution. The bare name is expected to count as not installed rather than be searched for.
  const Case cases[] = {
      {"", "not installed"},
      {"/nonexistent/bwrap", "not installed at /nonexistent/bwrap"},
      {copy, "outside the system folders"},
      {"/usr/bin/../../" + copy.string(), "outside the system folders"},
      {"bwrap", "not installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binary.string());
    const auto probe = probe_sandbox(c.binary);
    EXPECT_FALSE(probe.ok);
    EXPECT_NE(probe.reason.find(c.says), std::string::npos) << probe.reason;
  }
  // A fake first on PATH is never the one found.
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  // Even with the fake folder first on PATH, a found bwrap must come from elsewhere and pass the
  // trust check. The reason is dereferenced only to print the failure.
  const fs::path found = find_bwrap();
  if (!found.empty()) {
    EXPECT_NE(found.parent_path(), dir.path());
    EXPECT_FALSE(untrusted_bwrap_reason(found)) << *untrusted_bwrap_reason(found);
  }
}

class RealSandbox : public testing::Test {
 protected:
  // Every test of this fixture is skipped, not failed, on hosts where bubblewrap cannot start.
  void SetUp() override {
    bwrap_ = find_bwrap();
    const SandboxProbe probe = probe_sandbox(bwrap_);
    if (!probe.ok) GTEST_SKIP() << "bubblewrap cannot start here: " << probe.reason;
  }
  // Runs the script under /bin/sh in the sandbox with a 60 s limit. When filtered, the spec names
  // descriptor 3 for the seccomp program, and the program's descriptor is passed to the child. On
  // a spawn failure it returns an empty CapturedRun, so callers' output checks fail instead of
  // reading garbage.
  CapturedRun run(SandboxSpec spec, const std::string& script, bool filtered = true) {
    spec.bwrap = bwrap_;
    auto program = seccomp_program();
    EXPECT_TRUE(program);
    SpawnOptions options;
    if (filtered) {
      spec.seccomp_fd = 3;
      options.pass_fds = {program->get()};
    }
    auto ran = run_captured(sandbox_argv(spec, {"/bin/sh", "-c", script}), 60s, options);
    EXPECT_TRUE(ran) << ran.error().message;
    return ran ? *ran : CapturedRun{};
  }
  fs::path bwrap_;
};

// What runs inside writes only where it is bound writable ("Read-only file system" elsewhere),
// sees nothing of a covered folder, finds the inner mount read-only with a parent that cannot
// be renamed, and can neither signal nor trace anything.
TEST_F(RealSandbox, WritesOnlyWhereBoundAndHidesTheCovered) {
  TempFolder dir;
  const fs::path data = dir.path() / "data", open = dir.path() / "open", guarded = open / "guarded",
                 stage = dir.path() / "stage", outside = dir.path() / "outside";
  // Every folder must exist beforehand so it can be bound, covered or mounted.
  for (const auto& f : {data, guarded, stage, outside}) fs::create_directories(f);
  // A marker that no case may ever print, checked after each run.
  std::ofstream(data / "config.json") << "ADMIN-CANARY";
  std::ofstream(stage / "index.js") << "plugin";
  const fs::path mount = data / "plugins" / "p";
  SandboxSpec spec;
  // The whole temp folder is read-only, open is writable inside it, and guarded is read-only again
  // inside open.
  spec.binds = {
      {dir.path(), Access::ReadOnly}, {open, Access::Writable}, {guarded, Access::ReadOnly}};
  spec.hidden = {data};
  spec.inner_mounts = {{stage, mount, false}};
  struct Case {
    std::string command;
    const char* expect;  // in the output
  };
  // A Python prefix that calls libc directly through ctypes with errno kept. Each case appends the
  // call and the closing quote.
  const std::string py =
      "/usr/bin/python3 -c 'import ctypes,os;l=ctypes.CDLL(None,use_errno=True);";
  // Each command's combined output must contain `expect`. ls of the cover shows only "plugins",
  // the parent the inner mount needs. kill -0 of the test's own PID fails inside, so the echo
  // runs.
  const Case cases[] = {
      {"touch " + (outside / "x").string(), "Read-only file system"},
      {"touch " + (guarded / "x").string(), "Read-only file system"},
      {"touch " + (open / "x").string() + " && echo WROTE", "WROTE"},
      {"touch /tmp/x && echo TMP-WROTE", "TMP-WROTE"},
      {"cat " + (data / "config.json").string(), "No such file"},
      {"ls -A " + data.string(), "plugins"},
      {"cat " + (mount / "index.js").string(), "plugin"},
      {"echo x > " + (mount / "index.js").string(), "Read-only file system"},
      {"mv " + (data / "plugins").string() + " " + (data / "moved").string(),
       "Read-only file system"},
      {"kill -0 " + std::to_string(::getpid()) + " || echo NO-SIGNAL", "NO-SIGNAL"},
      {py + "print(l.ptrace(16,os.getppid(),0,0),os.strerror(ctypes.get_errno()))'",
       "-1 Operation not permitted"},
      {py + "print(l.process_vm_readv(os.getppid(),0,0,0,0,0),os.strerror(ctypes.get_errno()))'",
       "-1 Operation not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The braces make 2>&1 apply to the whole command, so error messages land in stdout_text.
    const auto out = run(spec, "{ " + c.command + "; } 2>&1");
    EXPECT_NE(out.stdout_text.find(c.expect), std::string::npos) << out.stdout_text;
    EXPECT_EQ(out.stdout_text.find("ADMIN-CANARY"), std::string::npos);
  }
  // Host-side checks: the refused write left nothing, the allowed one persists, and the sandbox's
  // /tmp write did not land in the temp folder.
  EXPECT_FALSE(fs::exists(outside / "x"));
  EXPECT_TRUE(fs::exists(open / "x"));
  EXPECT_FALSE(fs::exists(dir.path() / "tmp"));
  EXPECT_TRUE(fs::exists(data / "config.json")) << "the cover hides; it does not remove";
}

// A signal reaches the command inside, not the sandbox's own processes.
TEST_F(RealSandbox, SignalReachesTheCommandInside) {
  TempFolder dir;
  const fs::path open = dir.path() / "open";
  fs::create_directories(open);
  SandboxSpec spec;
  spec.bwrap = bwrap_;
  spec.binds = {{dir.path(), Access::ReadOnly}, {open, Access::Writable}};
  // The trap is set before "ready" is written, so once the file exists a SIGUSR1 is handled by the
  // trap, which records it and exits 0.
  const std::string script = "trap 'echo got > " + (open / "usr1").string() +
                             "; exit 0' USR1; echo ready > " + (open / "ready").string() +
                             "; while :; do sleep 0.05; done";
  // Spawned without a seccomp program; only the signal path is under test.
  auto child = ChildProcess::spawn(sandbox_argv(spec, {"/bin/sh", "-c", script}));
  ASSERT_TRUE(child) << child.error().message;
  // Polls for up to 600 × 50 ms = 30 s for the script to report ready.
  for (int i = 0; i < 600 && !fs::exists(open / "ready"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(open / "ready"));
  // Our own process is not a sandbox, so there is no command to signal.
  EXPECT_FALSE(signal_sandboxed_command(::getpid(), SIGUSR1)) << "we are no sandbox";
  ASSERT_TRUE(signal_sandboxed_command(child->pid(), SIGUSR1));
  // Exit code 0 comes from the trap, showing the shell inside received the signal.
  EXPECT_EQ(child->wait_for(60s), 0);
  EXPECT_TRUE(fs::exists(open / "usr1"));
}

// The network namespace is shared, so without the filter the sockets below answer from inside
// (a read-only folder does not stop connect()); with it every way to a Unix socket outside is
// refused, while the stream pairs child pipes use and TCP still work.
TEST_F(RealSandbox, UnixSocketsOutsideAreOutOfReach) {
  TempFolder dir;
  const fs::path folder = dir.path() / "read-only";
  fs::create_directories(folder);
  // Names for abstract sockets: the script prepends a NUL byte to reach them.
  const std::string stream = UnixListener::fresh_name(), datagram = UnixListener::fresh_name();
  const std::string on_path = (folder / "s").string();
  std::vector<common::Result<UnixListener>> listeners;
  listeners.push_back(UnixListener::listen(stream, UnixListener::Kind::Stream));
  listeners.push_back(UnixListener::listen(datagram, UnixListener::Kind::Datagram));
  listeners.push_back(UnixListener::listen(on_path, UnixListener::Kind::Stream, true));
  for (const auto& l : listeners) ASSERT_TRUE(l) << common::chained_text(l.error());
  // Each attempt prints "way: reached" or "way: " plus the error text. call() issues raw syscalls
  // through libc's syscall() and raises on a negative return.
  std::ofstream(dir.path() / "reach.py")
      << "import ctypes, os, socket as S\n"
         "l = ctypes.CDLL(None, use_errno=True)\n"
         "def call(*args):\n"
         "    if l.syscall(*args) < 0:\n"
         "        e = ctypes.get_errno(); raise OSError(e, os.strerror(e))\n"
         "def attempt(way, f):\n"
         "    try:\n"
         "        f(); print(way + ': reached')\n"
         "    except OSError as e:\n"
         "        print(way + ': ' + str(e.strerror))\n"
         "attempt('abstract', lambda: S.socket(S.AF_UNIX).connect('\\0"
      << stream
      << "'))\n"
         "attempt('on a path', lambda: S.socket(S.AF_UNIX).connect('"
      << on_path
      << "'))\n"
         "attempt('datagram', lambda: S.socket(S.AF_UNIX, S.SOCK_DGRAM).sendto(b'x', '\\0"
      << datagram
      << "'))\n"
         "attempt('datagram pair', lambda: S.socketpair(S.AF_UNIX, S.SOCK_DGRAM)[0]"
         ".sendto(b'x', '\\0"
      << datagram
      << "'))\n"
         "attempt('upper bits', lambda: call(ctypes.c_long(41), ctypes.c_long(0x100000001), 1, "
         "0))\n"
         "attempt('io_uring', lambda: call(ctypes.c_long(425), ctypes.c_long(1), "
         "ctypes.create_string_buffer(120)))\n"
         "attempt('stream pair', lambda: S.socketpair())\n"
         "attempt('tcp', lambda: S.socket().bind(('127.0.0.1', 0)))\n";
  SandboxSpec spec;
  spec.binds = {{dir.path(), Access::ReadOnly}};
  const std::string script = "/usr/bin/python3 " + (dir.path() / "reach.py").string() + " 2>&1";
  struct Case {
    const char* way;
    const char* filtered;  // what the way got
    const char* open;      // without the filter; empty: not looked at
  };
  const Case cases[] = {
      {"abstract", "Operation not permitted", "reached"},
      {"on a path", "Operation not permitted", "reached"},
      {"datagram", "Operation not permitted", "reached"},
      {"datagram pair", "Operation not permitted", "reached"},
      {"upper bits", "Operation not permitted", ""},
      {"io_uring", "Operation not permitted", ""},
      {"stream pair", "reached", "reached"},
      {"tcp", "reached", "reached"},
  };
  // The unfiltered run must reach at least one listener. Otherwise the filtered run below would
  // prove nothing.
  const auto open = run(spec, script, false);
  bool any = false;
  for (auto& l : listeners) any = l->reached() || any;
  EXPECT_TRUE(any) << "without the filter the sockets answer";
  const auto shut = run(spec, script);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    // Lines are matched with a leading newline, so "\ndatagram: " cannot match inside "datagram
    // pair: ".
    const std::string way = std::string("\n") + c.way + ": ";
    EXPECT_NE(("\n" + shut.stdout_text).find(way + c.filtered), std::string::npos)
        << shut.stdout_text;
    // An empty `open` string skips the unfiltered check for that way.
    if (*c.open) {
      EXPECT_NE(("\n" + open.stdout_text).find(way + c.open), std::string::npos)
          << open.stdout_text;
    }
  }
  // The filtered run must not have reached any listener. This relies on reached() not still
  // reporting the earlier unfiltered contact.
  for (auto& l : listeners) EXPECT_FALSE(l->reached());
}

// The containment check's probe passes only when it ran and reached nothing, and says why not.
TEST_F(RealSandbox, SocketProbeSaysWhyItCannotProve) {
  TempFolder dir;
  const fs::path silent = dir.path() / "silent";
  // A script that exits 0 without doing the check, so the probe must not pass it.
  std::ofstream(silent) << "#!/bin/sh\nexit 0\n";
  fs::permissions(silent, fs::perms::owner_all);
  struct Case {
    fs::path probe;
    const char* says;  // empty: passes
  };
  // An empty `says` means the probe must pass. find("") is then 0, so the reason check always
  // holds for it.
  const Case cases[] = {
      {find_socket_probe(), ""},
      {{}, "is not beside the program"},
      {dir.path() / "missing", "missing is not there"},
      {silent, "the check did not run (exit code 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probe.string());
    const auto probe = probe_unix_sockets(bwrap_, c.probe);
    EXPECT_EQ(probe.ok, std::string(c.says).empty()) << probe.reason;
    EXPECT_NE(probe.reason.find(c.says), std::string::npos) << probe.reason;
  }
}

// With the library preloaded the command's memory, descriptors and environment under /proc
// are closed to what it starts (same user, same PID namespace, as the agent's commands are to
// the gateway); node, the gateway's program, keeps the library out of what it starts.
TEST_F(RealSandbox, ThePreloadedLibraryClosesTheCommandsProcFilesToItsChildren) {
  const fs::path library = find_nodump_library();
  ASSERT_FALSE(library.empty()) << "the build makes " << kNodumpLibraryName;
  // For mem, environ and fd/1 of the shell ($$), a subshell tries to open the file for reading and
  // then for read-write. The subshell is a child of the shell, and a failed redirection ends only
  // that subshell.
  const std::string reach =
      "for f in mem environ fd/1; do (exec 3</proc/$$/$f) 2>&1 && echo read-$f;"
      " (exec 3<>/proc/$$/$f) 2>&1 && echo wrote-$f; done; true";
  SandboxSpec spec;
  // Without the library, each of these opens is expected to succeed.
  const auto open = run(spec, reach);
  for (const char* done : {"read-mem", "wrote-mem", "read-environ", "read-fd/1", "wrote-fd/1"}) {
    EXPECT_NE(open.stdout_text.find(done), std::string::npos) << "without it: " << done;
  }
  spec.nodump_library = library;
  const auto shut = run(spec, reach);
  EXPECT_EQ(shut.stdout_text.find("read-"), std::string::npos) << shut.stdout_text;
  EXPECT_EQ(shut.stdout_text.find("wrote-"), std::string::npos) << shut.stdout_text;
  // Inside the new PID namespace the shell is expected to be PID 2.
  EXPECT_NE(shut.stdout_text.find("/proc/2/environ: Permission denied"), std::string::npos)
      << shut.stdout_text;

  // Checks that node does not keep LD_PRELOAD for itself or its child, while the child is still
  // refused node's environ.
  const auto node = run(spec,
                        "exec /usr/bin/env node -e '"
                        "console.log(\"node:\" + (process.env.LD_PRELOAD ?? \"none\"));"
                        "console.log(require(\"child_process\").execSync("
                        "\"echo child:${LD_PRELOAD:-none}; cat /proc/$PPID/environ 2>&1; true\","
                        "{encoding: \"utf8\"}))'");
  EXPECT_NE(node.stdout_text.find("node:none"), std::string::npos) << node.stdout_text;
  EXPECT_NE(node.stdout_text.find("child:none"), std::string::npos) << node.stdout_text;
  EXPECT_NE(node.stdout_text.find("environ: Permission denied"), std::string::npos)
      << node.stdout_text << node.stderr_text;
}

// The probe passes only a library that takes effect, and says why another does not.
TEST_F(RealSandbox, NodumpProbeSaysWhyALibraryDoesNotTakeEffect) {
  TempFolder dir;
  // Carries the library's file name but is plain text, so loading must fail.
  const fs::path empty = dir.path() / kNodumpLibraryName;
  std::ofstream(empty) << "not a library";
  // The loader splits LD_PRELOAD at spaces and colons.
  const fs::path spaced = dir.path() / "my apps:x" / kNodumpLibraryName;
  fs::create_directories(spaced.parent_path());
  // A real copy of the library under a folder whose name holds a space and a colon, which the
  // probe must still pass.
  fs::copy_file(find_nodump_library(), spaced);
  struct Case {
    fs::path library;
    const char* says;  // empty: passes
  };
  const Case cases[] = {
      {find_nodump_library(), ""},
      {spaced, ""},
      {{}, "is not beside the program"},
      {dir.path() / "missing.so", "missing.so is not there"},
      {dir.path(), "is not there"},
      {empty, "could not be loaded (file too short)"},
      // Loads, but changes nothing.
      {"/lib/x86_64-linux-gnu/libm.so.6", "does not take effect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library.string());
    // The libm case is skipped on hosts that lack that path.
    if (c.library.string().starts_with("/lib/") && !fs::exists(c.library)) continue;
    const auto probe = probe_nodump(bwrap_, c.library);
    EXPECT_EQ(probe.ok, std::string(c.says).empty()) << probe.reason;
    EXPECT_NE(probe.reason.find(c.says), std::string::npos) << probe.reason;
  }
}

}  // namespace
}  // namespace platform
