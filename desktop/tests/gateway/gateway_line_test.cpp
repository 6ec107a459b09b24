// Lines of the gateway's own form, and the checks a flood of reload lines sets off.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/supervision/gateway_line.h"
#include "base/supervision/gateway_reload.h"

namespace {

// Each case gives a raw line, the tag and message parse_gateway_line should split out (none where
// parsing must fail), and whether is_gateway_reload_line counts it. A line parses when it opens
// with a timestamp, one space, a bracketed tag with no space inside, then one space and the
// message, or nothing after the tag; a trailing carriage return is dropped. A reload counts only
// under the gateway or reload tag with a message that begins with the marker. The same words later
// in a warning, or under the telegram tag, do not count.
TEST(GatewayLine, OnlyALinesOpeningCounts) {
  struct Case {
    const char* line;
    std::optional<std::pair<std::string_view, std::string_view>> parsed;
    bool reload;
  } cases[] = {
      {"2026-12-15T01:00:00.000Z [gateway] reloaded config and plugins",
       {{"gateway", "reloaded config and plugins"}},
       true},
      {"2026-12-15T01:00:00.000Z [gateway] reloaded config and plugins\r",
       {{"gateway", "reloaded config and plugins"}},
       true},
      {"2026-12-15T01:00:00+01:00 [reload] reloaded config and plugins (2 plugins)",
       {{"reload", "reloaded config and plugins (2 plugins)"}},
       true},
      {"2026-12-15T01:00:00.000Z [gateway] warn: refused WebSocket from origin [gateway] "
       "reloaded config and plugins",
       {{"gateway", "warn: refused WebSocket from origin [gateway] reloaded config and plugins"}},
       false},
      {"2026-12-15T01:00:00.000Z [telegram] reloaded config and plugins",
       {{"telegram", "reloaded config and plugins"}},
       false},
      {"2026-12-15T01:00:00.000Z [gateway]", {{"gateway", ""}}, false},
      {"[gateway] reloaded config and plugins", std::nullopt, false},
      {"reloaded config and plugins", std::nullopt, false},
      {"x 2026-12-15T01:00:00.000Z [gateway] reloaded config and plugins", std::nullopt, false},
      {"2026-12-15 [gateway] reloaded config and plugins", std::nullopt, false},
      {"2026-12-15T01:00:00.000Z  [gateway] reloaded config and plugins", std::nullopt, false},
      {"2026-12-15T01:00:00.000Z [gateway]reloaded config and plugins", std::nullopt, false},
      {"2026-12-15T01:00:00.000Z [gate way] reloaded config and plugins", std::nullopt, false},
      {"2026-12-15T01:00:00.000Z [] reloaded config and plugins", std::nullopt, false},
      {"2026-12-15T01:00:00.000Z [gateway reloaded config and plugins", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // One test runs every case, so the trace names the line a failure belongs to.
    SCOPED_TRACE(c.line);
    auto parsed = base::parse_gateway_line(c.line);
    // On a mismatch ASSERT leaves the test, so neither optional is read below when only one holds
    // a value.
    ASSERT_EQ(parsed.has_value(), c.parsed.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->tag, c.parsed->first);
      EXPECT_EQ(parsed->message, c.parsed->second);
    }
    // Checked for every line, so each line that fails to parse must also read as no reload.
    EXPECT_EQ(base::is_gateway_reload_line(c.line), c.reload);
  }
}

// On Linux each entry under /proc/self/task is one thread of this process, so the count shows
// whether requests started threads.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A job that waits to be let go, counting its runs.
struct GatedJob {
  std::mutex mutex;
  std::condition_variable changed;
  // Once let_go sets it nothing clears it, so every later run passes the gate at once.
  bool open = false;
  int started = 0;
  int finished = 0;

  // Counting and waking waiters before blocking lets the test see that a run began and is now held
  // inside the job.
  void run() {
    std::unique_lock lock(mutex);
    ++started;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
    ++finished;
    changed.notify_all();
  }
  // Bounded waits: a hang fails the test instead of the run.
  bool wait_until(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    // The predicate runs with the mutex held, so it may read started and finished; false means 30
    // seconds passed without it holding.
    return changed.wait_for(lock, std::chrono::seconds(30), done);
  }
  void let_go() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(ReloadChecks, AFloodRunsOneCheckAndQueuesOneWithoutAThreadPerLine) {
  GatedJob job;
  // The first request starts a run that stays held at the gate, so the whole flood arrives while
  // one check is in progress.
  base::CoalescedJob checks([&job] { job.run(); });
  checks.request();
  ASSERT_TRUE(job.wait_until([&] { return job.started == 1; }));
  // Taken while exactly one worker is busy; the 20000 requests after it must add no thread to this
  // count.
  const auto threads = thread_count();
  for (int i = 0; i < 20000; ++i) checks.request();
  EXPECT_LE(thread_count(), threads);
  job.let_go();
  // After let_go the held run ends and the queued one passes the gate at once, giving two finished
  // runs.
  ASSERT_TRUE(job.wait_until([&] { return job.finished == 2; }));
  // Let a third run show if the flood had queued more than one.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Two starts, not 20001: the flood folded into the single queued run.
  EXPECT_EQ(job.started, 2);

  // Idle again: the next line starts a check of its own.
  checks.request();
  // With nothing running or queued, a fresh request gives a third run.
  ASSERT_TRUE(job.wait_until([&] { return job.finished == 3; }));
}

TEST(ReloadChecks, NoThreadOrAFailingCheckEndsNothing) {
  std::atomic<int> runs{0};
  std::atomic<bool> threads_to_be_had{false};
  // The second argument receives the worker loop and reports whether it got a thread for it. This
  // one refuses until threads_to_be_had is set, then hands the loop to
  // CoalescedJob::detached_thread and passes on its result.
  base::CoalescedJob checks(
      [&runs] {
        // Only the first run throws, so a later run shows the job outlived the failure.
        if (++runs == 1) throw std::runtime_error("the check itself failed");
      },
      [&threads_to_be_had](std::function<void()> loop) {
        if (!threads_to_be_had) return false;
        return base::CoalescedJob::detached_thread(std::move(loop));
      });
  checks.request();  // refused a thread: nothing runs, nothing throws
  EXPECT_EQ(runs.load(), 0);
  threads_to_be_had = true;
  checks.request();
  // Polls up to 600 rounds of 50 ms, 30 seconds in all, before judging.
  for (int i = 0; i < 600 && runs.load() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(runs.load(), 1);
  // The throw ended that run only: the next request runs again.
  for (int i = 0; i < 600 && runs.load() < 2; ++i) {
    // Requests repeat each round, as the test needs only some request after the failure to start
    // another run.
    checks.request();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // At least two, since the repeated requests may have started more runs before the loop saw the
  // second.
  EXPECT_GE(runs.load(), 2);
}

}  // namespace
