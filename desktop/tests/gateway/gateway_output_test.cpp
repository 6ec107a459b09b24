// The gateway's output pipe: everything reaches the app's log, and only the current run's
// lines answer the probes.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/supervision/gateway_output.h"
#include "common/fs.h"

namespace {

namespace fs = std::filesystem;

// Owns both ends of a pipe; O_CLOEXEC keeps them out of any child process, and resetting the write
// end gives the reader end of file.
struct Pipe {
  common::UniqueFd read;
  common::UniqueFd write;
  Pipe() {
    int fds[2];
    // EXPECT rather than ASSERT, as gtest's fatal assertions cannot be used in a constructor.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = common::UniqueFd(fds[0]);
    write = common::UniqueFd(fds[1]);
  }
  void put(const std::string& text) const {
    // The single write must take the whole text; a shorter count fails the test.
    ASSERT_EQ(::write(write.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
};

// A line as the gateway writes it.
std::string stamped(const std::string& line) {
  // The fixed timestamp and the single space after it give the form parse_gateway_line accepts.
  return "2026-12-15T01:00:00.000Z " + line + "\n";
}

class GatewayOutput : public testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps test binaries running at the same time out of each
    // other's files.
    dir_ = fs::temp_directory_path() / ("qm-gw-output-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    log_ = dir_ / "gateway.log";
  }
  void TearDown() override {
    // Cleared so a listener set by a test, which captures that test's locals, is not left behind
    // for the next test.
    base::set_gateway_reload_listener(nullptr);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  fs::path log_;
};

TEST_F(GatewayOutput, LogGetsEveryByteAndTheRunAnswersForItsOwnLines) {
  Pipe first;
  std::atomic<std::uint64_t> reloaded_run{0};
  base::set_gateway_reload_listener([&](std::uint64_t run) { reloaded_run = run; });
  // begin_gateway_run takes the read end and the log path and returns the id of the run it makes
  // current.
  const auto run1 = base::begin_gateway_run(std::move(first.read), log_);
  EXPECT_EQ(base::gateway_run_id(), run1);
  first.put(stamped("[gateway] starting (pid 7)") + stamped("[telegram] provider started: @bot"));
  // The reload marker counts only as the gateway's own line, not inside another one.
  first.put(
      stamped("[gateway] warn: refused WebSocket from origin [gateway] reloaded config and "
              "plugins"));
  // The last line has no newline, yet it must count once the pipe closes.
  first.put(stamped("[gateway] reloaded config and plugins") +
            "2026-12-15T01:00:00.000Z [agent] no newline at the end");
  // Resetting the write end closes it, so the reader sees end of file.
  first.write = common::UniqueFd();
  ASSERT_TRUE(base::wait_gateway_output_end(run1, std::chrono::seconds(30)));

  EXPECT_TRUE(base::gateway_run_saw("telegram", "provider started"));
  EXPECT_TRUE(base::gateway_run_saw("agent", "no newline at the end"));
  EXPECT_FALSE(base::gateway_run_saw("whatsapp", "provider started"));
  // @bot sits inside the message, and gateway_run_saw matches only from the message's start.
  EXPECT_FALSE(base::gateway_run_saw("telegram", "@bot")) << "a message counts from its start";
  // One reload: the warning that merely contains the marker was not counted, and the listener was
  // handed run1.
  EXPECT_EQ(base::gateway_run_reloads(), 1U);
  EXPECT_EQ(reloaded_run.load(), run1);

  // A new start: the earlier run's lines no longer count, late lines of the old pipe neither;
  // the log keeps both runs.
  Pipe old_pipe;
  // run2 is replaced by run3 before its pipe carries anything, so old_pipe's line arrives after
  // its run stopped being current.
  const auto run2 = base::begin_gateway_run(std::move(old_pipe.read), log_);
  Pipe second;
  const auto run3 = base::begin_gateway_run(std::move(second.read), log_);
  EXPECT_LT(run1, run2);
  EXPECT_LT(run2, run3);
  old_pipe.put(stamped("[telegram] provider started: late line of a replaced run"));
  old_pipe.write = common::UniqueFd();
  second.put(stamped("[gateway] starting (pid 9)"));
  second.write = common::UniqueFd();
  // Both readers must finish before the checks, or the late line could still be in flight.
  ASSERT_TRUE(base::wait_gateway_output_end(run2, std::chrono::seconds(30)));
  ASSERT_TRUE(base::wait_gateway_output_end(run3, std::chrono::seconds(30)));
  // Neither run1's line nor run2's late one counts for the current run, and the reload count
  // starts again at zero.
  EXPECT_FALSE(base::gateway_run_saw("telegram", "provider started"));
  EXPECT_TRUE(base::gateway_run_saw("gateway", "starting (pid 9)"));
  EXPECT_EQ(base::gateway_run_reloads(), 0U);

  auto text = common::read_file(log_);
  ASSERT_TRUE(text);
  // The log holds the bytes as written, stamps included, and lines of replaced runs as well.
  EXPECT_NE(text->find(stamped("[gateway] starting (pid 7)") +
                       stamped("[telegram] provider started: @bot")),
            std::string::npos);
  EXPECT_NE(text->find("late line of a replaced run"), std::string::npos);
  EXPECT_NE(text->find("starting (pid 9)"), std::string::npos);
}

// A gateway that prints without end costs two log files at most, and one endless line costs
// one bounded line; the lines after it still count.
TEST_F(GatewayOutput, TheLogKeepsOnePreviousFileAndBoundedLines) {
  Pipe pipe;
  const auto run = base::begin_gateway_run(std::move(pipe.read), log_);
  // Twenty million bytes with no newline make one endless line.
  pipe.put(std::string(20'000'000, 'x'));
  pipe.put("\n" + stamped("[gateway] after the long line"));
  const std::string line = stamped("[agent] " + std::string(100, 'y'));
  std::string block;
  while (block.size() < 1024 * 1024) block += line;
  // Over 12 MiB of ordinary lines follow, to push the log through rotation.
  for (int i = 0; i < 12; ++i) pipe.put(block);
  pipe.write = common::UniqueFd();
  ASSERT_TRUE(base::wait_gateway_output_end(run, std::chrono::seconds(60)));

  EXPECT_TRUE(base::gateway_run_saw("gateway", "after the long line"));
  // rotated_gateway_log gives the path of the one previous file kept beside the log.
  const auto previous = base::rotated_gateway_log(log_);
  EXPECT_LE(fs::file_size(log_), base::kGatewayLogRotateBytes);
  EXPECT_LE(fs::file_size(previous), base::kGatewayLogRotateBytes);
  const auto first = common::read_file(previous);
  ASSERT_TRUE(first);
  // The endless line survives as its first 4096 bytes and a cut marker, and the line after it
  // follows intact.
  EXPECT_TRUE(first->starts_with(std::string(4096, 'x') + " \u2026 (line cut)\n" +
                                 stamped("[gateway] after the long line")))
      << first->substr(0, 100);
  const auto last = common::read_file(log_);
  ASSERT_TRUE(last);
  // The current file ends with a whole line, so the newest output is kept.
  EXPECT_TRUE(last->ends_with(line));
}

TEST_F(GatewayOutput, ALinkAtTheLogsPlaceIsNotFollowed) {
  const auto target = dir_ / "elsewhere.txt";
  ASSERT_TRUE(common::write_file_atomic(target, "untouched"));
  // The log's path is a link to another file before the run starts.
  fs::create_symlink(target, log_);
  Pipe pipe;
  const auto run = base::begin_gateway_run(std::move(pipe.read), log_);
  pipe.put(stamped("[gateway] a line"));
  pipe.write = common::UniqueFd();
  ASSERT_TRUE(base::wait_gateway_output_end(run, std::chrono::seconds(30)));
  // Lines are still parsed even though the log path is a link.
  EXPECT_TRUE(base::gateway_run_saw("gateway", "a line")) << "the run is still read";
  // The linked file keeps its content, so the writer did not write through the link.
  EXPECT_EQ(*common::read_file(target), "untouched");
}

}  // namespace
