#include "base/supervision/sandboxed_run.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/agent_platform/agent_paths.h"
#include "base/supervision/containment_check.h"
#include "base/supervision/end_child.h"
#include "base/supervision/gateway_sandbox.h"
#include "base/supervision/line_stream.h"
#include "base/supervision/output_handover.h"
#include "base/supervision/run_output.h"
#include "base/supervision/supervision_clock.h"
#include "env_guard.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "support/sandbox_skip.h"
#include "support/supervision_fixture.h"

namespace base::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Gone, or a zombie nobody has reaped yet.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A killed process needs a moment to be scheduled and die; the bound only keeps a fault from
// hanging the suite.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 500 && !ended(pid); ++i) std::this_thread::sleep_for(10ms);
  return ended(pid);
}

// A child that ends on TERM goes with it; one that ignores it (and its helper with it) is killed
// after the grace. Either way it is reaped when end_child returns.
TEST(EndChild, TermThenKillAfterTheGraceAndAlwaysReaped) {
  struct Case {
    const char* name;
    const char* script;
    int exit_code;
  } cases[] = {
      {"ends on TERM", "sleep 300 & echo $!; exec sleep 300", 128 + SIGTERM},
      {"ignores TERM", "trap '' TERM; sleep 300 & echo $!; exec sleep 300", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::SpawnOptions options;
    options.capture_stdout = true;
    auto child = platform::ChildProcess::spawn({"sh", "-c", c.script}, options);
    ASSERT_TRUE(child) << child.error().message;
    const auto helper = child->read_stdout_line(10s);
    ASSERT_TRUE(helper);
    const pid_t pid = child->pid();
    end_child(*child, ChildKind::Plain, Millis(1000));
    EXPECT_EQ(child->try_wait(), c.exit_code);
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_TRUE(ends_soon(std::stoi(*helper)));
  }
}

TEST(LineSplitter, LinesAreTheSameHoweverTheStreamIsChunked) {
  const std::string stream = "ab\n" + std::string(40, 'x') + "\n\ncd";
  for (std::size_t chunk : {stream.size(), std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE(chunk);
    LineSplitter splitter(8);
    std::vector<OutputLine> lines;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      splitter.feed(std::string_view(stream).substr(at, chunk),
                    [&](OutputLine line) { lines.push_back(std::move(line)); });
    }
    if (auto last = splitter.finish()) lines.push_back(std::move(*last));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, "ab");
    EXPECT_FALSE(lines[0].cut);
    EXPECT_EQ(lines[1].text, "xxxxxxxx");
    EXPECT_TRUE(lines[1].cut);
    EXPECT_EQ(lines[2].text, "");
    EXPECT_EQ(lines[3].text, "cd");
  }
}

TEST(RunOutput, ErrorsShowTheLastLinesEachCut) {
  std::string accents;
  for (int i = 0; i < 301; ++i) accents += "\u00e9";
  struct Case {
    std::string text;
    std::uint64_t dropped;
    std::string shown;
  } cases[] = {
      {"  one\r\ntwo  \n", 0, "one\ntwo"},
      {"1\n2\n3\n4\n5\n6\n7\n", 0, "(2 earlier lines not shown)\n3\n4\n5\n6\n7"},
      {std::string(301, 'x'), 0, std::string(300, 'x') + "\u2026"},
      {accents, 0, accents.substr(0, 600) + "\u2026"},
      {"kept", 5000, "kept\n(output too large: 5000 more bytes were not kept)"},
      {"", 10, "(output too large: 10 more bytes were not kept)"},
  };
  for (const auto& c : cases) EXPECT_EQ(output_tail(c.text, c.dropped), c.shown) << c.text;
}

// A failed run's error shows stderr first, and stdout as well where that may hold the reason
// (else only when stderr is silent); each stream is filtered before it is cut to its tail.
TEST(RunOutput, ARunsErrorTextTakesStderrThenStdout) {
  const OutputFilter hide_token = [](std::string_view bytes) {
    std::string text(bytes);
    for (auto at = text.find("tok-123"); at != std::string::npos; at = text.find("tok-123")) {
      text.replace(at, 7, "***");
    }
    return text;
  };
  constexpr auto kAlways = StdoutInError::Always;
  constexpr auto kElse = StdoutInError::WhenStderrSaysNothing;
  struct Case {
    const char* name;
    RunResult run;
    StdoutInError stdout_in;
    std::string shown;
  } cases[] = {
      {"stderr alone", {1, "", "failed\n"}, kAlways, "failed"},
      {"stdout alone, stderr blank", {1, "reason\n", " \n\t"}, kElse, "reason"},
      {"both", {1, "code expired\n", "(node) warning\n"}, kAlways, "(node) warning\ncode expired"},
      {"both, stdout a prompt", {1, "Open this page\n", "cancelled\n"}, kElse, "cancelled"},
      {"neither", {1, "", ""}, kAlways, ""},
      {"cut stderr",
       {1, "", "", false, 0, 40},
       kElse,
       "(output too large: 40 more bytes were not kept)"},
      {"filtered", {1, "token tok-123\n", "bad tok-123\n"}, kAlways, "bad ***\ntoken ***"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_error_text(c.run, c.stdout_in, hide_token), c.shown) << c.name;
  }
}

// Whether a live process runs exactly `args` (its pid inside a sandbox is not ours to know).
bool running(const std::vector<std::string>& args) {
  std::string cmdline;
  for (const auto& a : args) cmdline += a + '\0';
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    if (slurp(entry.path() / "cmdline") != cmdline) continue;
    const std::string stat = slurp(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && stat.substr(close + 2, 1) != "Z") return true;
  }
  return false;
}

class KeptRun : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(agent_home_dir()); }

  // A program in the agent's home, which its sandbox can read.
  std::string program(const std::string& body) {
    const fs::path path = agent_home_dir() / ("program-" + std::to_string(count_++));
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms(0755));
    return path.string();
  }

  testing_support::TempHome home_;
  int count_ = 0;
};

// Stdout and stderr come as one stream of lines; one endless line costs one line's cap.
TEST_F(KeptRun, OutputComesAsBoundedLines) {
  SandboxedRun run;
  run.argv = {
      program("echo first; head -c 100000 /dev/zero | tr '\\0' x; echo; echo err >&2; "
              "printf last")};
  run.limit = kUntilEnded;
  auto child = start_kept(run);
  ASSERT_TRUE(child) << child.error().message;
  std::vector<OutputLine> lines;
  LineReader reader(child->take_output(), kLineCap);
  while (auto line = reader.next()) lines.push_back(std::move(*line));
  EXPECT_FALSE(child->take_output());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "first");
  EXPECT_EQ(lines[1].text, std::string(kLineCap, 'x'));
  EXPECT_TRUE(lines[1].cut);
  EXPECT_EQ(lines[2].text, "err");
  EXPECT_EQ(lines[3].text, "last");
  EXPECT_FALSE(lines[3].cut);
}

// Bubblewrap's first process stays for the sandbox's life and the agent can open its
// descriptors: what is written there never reaches the app's output.
TEST_F(KeptRun, TheSandboxFirstProcessHoldsNoneOfTheOutput) {
  QM_SKIP_WITHOUT_SANDBOX();
  SandboxedRun run;
  run.argv = {
      program("echo first; for f in /proc/1/fd/1 /proc/1/fd/2; do echo forged >\"$f\"; done; "
              "ls -l /proc/1/fd/ >&2; echo last")};
  run.limit = kUntilEnded;
  auto child = start_kept(run);
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(child->containment().contained) << child->containment().reason;
  std::string seen;
  LineReader reader(child->take_output(), kLineCap);
  while (auto line = reader.next()) seen += line->text + "\n";
  EXPECT_EQ(seen.find("forged"), std::string::npos) << seen;
  EXPECT_TRUE(seen.starts_with("first\n")) << seen;
  EXPECT_TRUE(seen.ends_with("last\n")) << seen;
  EXPECT_NE(seen.find("1 -> /dev/null"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("pipe:"), std::string::npos) << seen;
}

// The check that hands the pipe over proves it from inside: a preloaded library that leaves the
// pipe where it came (any other library) fails it, and the agent counts as not contained.
TEST(OutputHandover, OnlyALibraryThatMovesThePipePassesTheCheck) {
  QM_SKIP_WITHOUT_SANDBOX();
  const fs::path other = "/usr/lib/x86_64-linux-gnu/libdl.so.2";
  if (!fs::exists(other)) GTEST_SKIP() << other << " is not here";
  const auto bwrap = platform::find_bwrap();
  EXPECT_TRUE(probe_output_handover(bwrap, platform::find_nodump_library()).ok);
  const auto refused = probe_output_handover(bwrap, other);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.reason.find("did not hand the output to the command"), std::string::npos)
      << refused.reason;
}

// Inside the sandbox a TERM to bubblewrap would kill everything at once: the command itself
// gets it and may end cleanly.
TEST_F(KeptRun, EndingASandboxGivesItsCommandTheTerm) {
  QM_SKIP_WITHOUT_SANDBOX();
  const fs::path marker = agent_home_dir() / "ended";
  SandboxedRun run;
  run.argv = {program("trap 'echo term > \"" + marker.string() +
                      "\"; exit 0' TERM; echo ready; sleep 300 & wait")};
  run.limit = kUntilEnded;
  auto child = start_kept(run);
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(child->containment().sandboxed) << child->containment().reason;
  LineReader reader(child->take_output(), kLineCap);
  auto ready = reader.next();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->text, "ready");
  child->end();
  EXPECT_EQ(slurp(marker), "term\n");
  EXPECT_EQ(child->try_wait(), 0);
  EXPECT_FALSE(child->ended_at_limit());
}

// Status calls while no gateway runs take a failing check as they take a passing one, so they
// do not run bubblewrap each time; a gateway start checks again, and after a while a status
// call does too, so that a fix shows.
TEST(ContainmentCheck, AFailingCheckIsKeptForStatusCallsForAWhile) {
  ScopedEnv missing("QUENMARLE_BWRAP", "/nonexistent/bwrap");
  const auto before = containment_checks_run();
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(agent_containment().contained);
  EXPECT_EQ(containment_checks_run(), before + 1);
  EXPECT_FALSE(check_containment().containment.contained);
  EXPECT_FALSE(agent_containment().contained);
  EXPECT_EQ(containment_checks_run(), before + 2);
  pause(kFailedCheckKept);
  EXPECT_FALSE(agent_containment().contained);
  EXPECT_EQ(containment_checks_run(), before + 3);
}

// Ended while bubblewrap still sets up (a stop right after a start): nothing of it stays.
TEST_F(KeptRun, ASandboxEndedAtOnceLeavesNothing) {
  QM_SKIP_WITHOUT_SANDBOX();
  SandboxedRun run;
  run.argv = {program("exec sleep 296")};
  run.limit = kUntilEnded;
  for (int i = 0; i < 5; ++i) {
    auto child = start_kept(run);
    ASSERT_TRUE(child) << child.error().message;
    child->end();
    EXPECT_TRUE(child->try_wait());
  }
  std::this_thread::sleep_for(1s);  // what outlived its bubblewrap would have started by now
  EXPECT_FALSE(running({"sleep", "296"}));
}

TEST_F(KeptRun, ItsTimeLimitEndsIt) {
  SandboxedRun run;
  run.argv = {program("echo ready; exec sleep 300")};
  run.limit = 300ms;
  auto child = start_kept(run);
  ASSERT_TRUE(child) << child.error().message;
  // The line, then the end of the output when the limit ended it.
  LineReader reader(child->take_output(), kLineCap);
  ASSERT_TRUE(reader.next());
  while (reader.next()) {
  }
  for (int i = 0; i < 500 && !child->ended_at_limit(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(child->ended_at_limit());
  EXPECT_TRUE(child->try_wait());
}

}  // namespace
}  // namespace base::testing
