#include "platform/process.h"

#include <chrono>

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
