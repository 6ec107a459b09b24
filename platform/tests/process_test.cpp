#include "platform/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(Process, CapturesOutputAndExitCode) {
  platform::SpawnOptions o;
  o.capture_stdout = true;
  o.env = {{"QM_TEST_VALUE", "hello world"}};
  auto child = platform::ChildProcess::spawn({"sh", "-c", "echo \"$QM_TEST_VALUE\"; exit 3"}, o);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(child->read_stdout_line(10s), "hello world");
  EXPECT_EQ(child->wait(), 3);
}

TEST(Process, ArgumentsReachTheChildUnchanged) {
  platform::SpawnOptions o;
  o.capture_stdout = true;
  auto child = platform::ChildProcess::spawn({"printf", "%s|", "a b", "$(x)", "'q'"}, o);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->read_stdout_line(10s), "a b|$(x)|'q'|");
  EXPECT_EQ(child->wait(), 0);
}

TEST(Process, KillEndsTheWholeGroup) {
  platform::SpawnOptions o;
  o.capture_stdout = true;
  // The grandchild keeps the pipe open; only a group kill closes it.
  auto child = platform::ChildProcess::spawn({"sh", "-c", "sleep 300 & echo started; wait"}, o);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->read_stdout_line(10s), "started");
  EXPECT_FALSE(child->wait_for(50ms).has_value());
  child->kill();
  EXPECT_EQ(child->wait(), 128 + 9);
  EXPECT_EQ(child->read_stdout_line(10s), std::nullopt);
}

TEST(Process, MissingProgramIsAnError) {
  auto child = platform::ChildProcess::spawn({"/nonexistent/qm-program"});
  EXPECT_FALSE(child);
}

TEST(Process, CurrentExeExists) {
  auto exe = platform::current_exe();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(std::filesystem::exists(*exe));
}

TEST(Process, RunCapturedCollectsBothOutputs) {
  auto run = platform::run_captured({"sh", "-c", "echo out; echo err >&2; exit 4"}, 60s);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout_text, "out\n");
  EXPECT_EQ(run->stderr_text, "err\n");
  EXPECT_EQ(run->exit_code, 4);
  EXPECT_FALSE(run->timed_out);
}

TEST(Process, RunCapturedKillsTheGroupAtTheTimeOut) {
  // The grandchild holds the pipes open; the time-out must still end the run.
  auto run = platform::run_captured({"sh", "-c", "echo begun; sleep 300 & wait"}, 300ms);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->exit_code, 128 + 9);
}

namespace {

// A process that no longer runs: gone, or a zombie its new parent has yet to reap.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A killed process needs a moment to be scheduled and die; this waits for the fact, with a
// bound only so that a fault cannot hang the suite.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 1000 && !ended(pid); ++i) std::this_thread::sleep_for(10ms);
  return ended(pid);
}

}  // namespace

// A child started to end with its parent goes when the parent is killed (nothing of the parent
// runs then), and its start keeps every option of the ordinary one.
TEST(Process, AChildThatEndsWithItsParentGoesWhenTheParentIsKilled) {
  platform::SpawnOptions o;
  o.end_with_parent = true;
  o.capture_stdout = true;
  o.null_stdin = true;
  o.env = {{"QM_TEST_VALUE", "hello world"}};
  auto child = platform::ChildProcess::spawn(
      {"sh", "-c", "read -r x; echo \"$QM_TEST_VALUE\" \"$1\" \"$x\"; exit 3", "sh", "a b"}, o);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(child->read_stdout_line(10s), "hello world a b ");
  EXPECT_EQ(child->wait(), 3);
  EXPECT_FALSE(platform::ChildProcess::spawn({"/nonexistent/qm-program"}, o));
  EXPECT_FALSE(platform::ChildProcess::spawn({"qm-no-such-program-on-path"}, o));

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    platform::SpawnOptions bound;
    bound.end_with_parent = true;
    auto sleeper = platform::ChildProcess::spawn({"sleep", "300"}, bound);
    const pid_t pid = sleeper ? sleeper->pid() : -1;
    (void)!::write(report[1], &pid, sizeof pid);
    if (sleeper) sleeper->release();
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t sleeper = -1;
  ASSERT_EQ(::read(report[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  ::close(report[0]);
  ASSERT_GT(sleeper, 0);
  EXPECT_FALSE(ended(sleeper));
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  EXPECT_TRUE(ends_soon(sleeper));
  if (!ended(sleeper)) ::kill(sleeper, SIGKILL);
}

// A child whose stop was already reported reports none for the next SIGSTOP: the kill still
// happens, to it and to the helper it put in a session of its own.
TEST(Process, KillWithChildrenEndsAChildThatReportsNoStop) {
  platform::SpawnOptions o;
  o.capture_stdout = true;
  auto child =
      platform::ChildProcess::spawn({"sh", "-c", "setsid sleep 300 & echo $!; exec sleep 300"}, o);
  ASSERT_TRUE(child) << child.error().message;
  const auto helper = child->read_stdout_line(10s);
  ASSERT_TRUE(helper);
  const pid_t pid = child->pid();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status));

  auto killing = std::async(std::launch::async, [&child] { child->kill_with_children(); });
  if (killing.wait_for(60s) != std::future_status::ready) {
    ::kill(pid, SIGKILL);  // lets the hung call return, so the suite goes on
    killing.wait();
    ::kill(std::stoi(*helper), SIGKILL);
    FAIL() << "kill_with_children waited for a stop that never came";
  }
  EXPECT_EQ(child->wait(), 128 + SIGKILL);
  EXPECT_TRUE(ends_soon(std::stoi(*helper)));
}

// A child that closes its pipes and runs on is still stopped at the limit, with the helpers it
// started in its group.
TEST(Process, RunCapturedLimitHoldsForAChildThatClosedItsPipes) {
  auto run = platform::run_captured(
      {"sh", "-c", "sleep 300 >/dev/null 2>&1 & echo $!; exec >/dev/null 2>&1; exec sleep 30"},
      300ms);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->exit_code, 128 + 9);
  const pid_t helper = std::stoi(run->stdout_text);
  EXPECT_TRUE(ends_soon(helper));
}

// A child that ends in time is done, even while a helper it started (a browser a login opened)
// holds its pipes; the helper is left running.
TEST(Process, RunCapturedReturnsWhenTheChildEndsAndLeavesItsHelper) {
  auto run = platform::run_captured({"sh", "-c", "sleep 300 & echo $!; echo bye >&2; exit 7"}, 60s);
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->exit_code, 7);
  EXPECT_EQ(run->stderr_text, "bye\n");
  const pid_t helper = std::stoi(run->stdout_text);
  EXPECT_FALSE(ended(helper));
  ::kill(helper, SIGKILL);
}

// Descriptors left open in the parent without close-on-exec, as libraries make them; the
// child (a shell whose descriptors `ls` lists) must see its stdio only.
TEST(Process, ChildInheritsOnlyItsStdio) {
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const std::vector<std::string> list_fds = {"sh", "-c", "ls -1 /proc/$$/fd; wait"};
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  const std::vector<std::string> stdio = {"0", "1", "2"};

  auto run = platform::run_captured(list_fds, 60s);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(lines(run->stdout_text), stdio);

  platform::SpawnOptions o;
  o.capture_stdout = true;
  auto child = platform::ChildProcess::spawn(list_fds, o);
  ASSERT_TRUE(child) << child.error().message;
  std::string text;
  while (auto line = child->read_stdout_line(10s)) text += *line + "\n";
  EXPECT_EQ(lines(text), stdio);
  EXPECT_EQ(child->wait(), 0);

  ::close(leaked);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(Process, KeepFromChildrenSetsCloseOnExec) {
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  platform::keep_from_children(fd);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  ::close(fd);
}
