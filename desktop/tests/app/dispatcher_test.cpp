/*
 * Drives app::Dispatcher through a CommandTable filled in the fixture, capturing each reply as a
 * success flag and a Json value. The fixture registers commands of both Exec kinds. memory_save
 * decodes four typed arguments and counts its runs, slow blocks on gate_ until a test opens it,
 * explode throws on demand, and stop_gateway takes only the App. Tests cover argument errors, body
 * failures with causes, exact name matching and async concurrency. They also check what a throw
 * does: in an async command it answers the page, in a sync one it ends the process with code 101.
 */
#include "app/dispatcher.h"

#include <atomic>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/app_handle.h"
#include "app/task_runtime.h"
#include "support/capture.h"
#include "webview/browser/browser_shell.h"

namespace {

using app::Exec;
using common::Json;
using testing_support::Capture;

// The result of memory_save; to_json below turns it into the Json that replies are compared with.
struct Note {
  std::string id;
  bool saved = false;
};
void to_json(Json& j, const Note& n) {
  j = Json{{"id", n.id}, {"saved", n.saved}};
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: shell_, runtime_, then app_ (which uses both), table_,
  // and dispatcher_ (which uses app_ and table_). The field order below must keep that sequence.
  DispatcherTest()
      : shell_(*shell::make_browser_shell({})), app_(*shell_, runtime_), dispatcher_(app_, table_) {
    // The descriptors after the body match its parameters in order: OptText for id, Text for
    // category and title, OptTextList for tags.
    table_.add(
        "memory_save", Exec::Sync,
        [this](std::optional<std::string> id, std::string category, std::string title,
               std::optional<std::vector<std::string>> tags) -> common::Result<Note> {
          // Counted before any branch, so runs_ stays 0 only when argument decoding stopped the
          // call.
          ++runs_;
          if (category == "fail") return common::Error{"Save failed: disk full"};
          // caused_by chains a cause to the error. The reply joins them with ": ", as
          // BodyFailureCarriesEveryCause checks.
          if (category == "deep") {
            return common::caused_by("Save failed",
                                     common::Error{"disk full", "No space left on device"});
          }
          std::string made = id.value_or("new-id");
          // With id k and tags a and b, this gives k+2, and the result id is k+2:t.
          if (tags) made += "+" + std::to_string(tags->size());
          return Note{made + ":" + title, true};
        },
        app::OptText{"id"}, app::Text{"category"}, app::Text{"title"}, app::OptTextList{"tags"});
    table_.add("get_log_paths", Exec::Sync, [] { return Json{{"logs_dir", "/x"}}; });
    table_.add(
        "slow", Exec::Async,
        [this](std::string tag) {
          // Blocks this async task until the test sets its promise. Because the future is shared,
          // both slow calls can wait on the same gate.
          gate_.wait();
          return tag;
        },
        app::Text{"tag"});
    table_.add(
        "explode", Exec::Async,
        [](bool explode) {
          if (explode) throw std::runtime_error("boom");
          return true;
        },
        app::Flag{"explode"});
    // AppArg hands the body the App itself instead of a decoded value, so this command reads
    // nothing from its payload.
    table_.add(
        "stop_gateway", Exec::Async, [](app::App&) { return true; }, app::AppArg{});
  }

  std::unique_ptr<shell::BrowserShell> shell_;
  app::TaskRuntime runtime_;
  app::App app_;
  app::CommandTable table_;
  app::Dispatcher dispatcher_;
  std::atomic<int> runs_{0};
  // Only the slow command waits on this, so a test must assign it before dispatching slow.
  std::shared_future<void> gate_;
};

TEST_F(DispatcherTest, SyncCommandRepliesBeforeReturning) {
  Capture c;
  // Extra keys (sourceRef, app) are ignored and a null tags decodes as absent, so the id falls
  // back to new-id.
  ASSERT_TRUE(dispatcher_.dispatch(c.call("memory_save", Json{{"category", "c"},
                                                              {"title", "t"},
                                                              {"sourceRef", nullptr},
                                                              {"tags", nullptr},
                                                              {"app", "ignored"}})));
  // peek reads a reply already recorded; for a sync command it is there as soon as dispatch
  // returns.
  auto reply = c.peek();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->first);
  EXPECT_EQ(reply->second, (Json{{"id", "new-id:t"}, {"saved", true}}));

  Capture with_tags;
  dispatcher_.dispatch(with_tags.call(
      "memory_save", Json{{"id", "k"}, {"category", "c"}, {"title", "t"}, {"tags", {"a", "b"}}}));
  EXPECT_EQ(with_tags.peek()->second["id"], "k+2:t");
}

TEST_F(DispatcherTest, FirstFailingArgumentIsReportedAndTheBodyDoesNotRun) {
  Capture c;
  // An empty object fails on category, the first required key, although title is missing too; id
  // is optional and passes.
  dispatcher_.dispatch(c.call("memory_save", Json::object()));
  auto reply = c.peek();
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->first);
  EXPECT_EQ(reply->second,
            "invalid args `category` for command `memory_save`: command memory_save missing "
            "required key category");
  EXPECT_EQ(runs_.load(), 0);
}

TEST_F(DispatcherTest, BodyFailureIsSentUnchanged) {
  Capture c;
  dispatcher_.dispatch(c.call("memory_save", Json{{"category", "fail"}, {"title", "t"}}));
  EXPECT_EQ(c.peek()->second, "Save failed: disk full");
  EXPECT_FALSE(c.peek()->first);
}

TEST_F(DispatcherTest, BodyFailureCarriesEveryCause) {
  Capture c;
  dispatcher_.dispatch(c.call("memory_save", Json{{"category", "deep"}, {"title", "t"}}));
  EXPECT_FALSE(c.peek()->first);
  EXPECT_EQ(c.peek()->second, "Save failed: disk full: No space left on device");
}

TEST_F(DispatcherTest, NamesMatchExactly) {
  // Each name differs from memory_save only in case, spacing or length. dispatch returns false for
  // each, and no reply is sent.
  for (const char* name : {"Memory_save", "memory_save ", "memory", "", "MEMORY_SAVE"}) {
    Capture c;
    EXPECT_FALSE(dispatcher_.dispatch(c.call(name, Json::object()))) << name;
    EXPECT_EQ(c.count(), 0u);
  }
  EXPECT_EQ(runs_.load(), 0);
}

TEST_F(DispatcherTest, CommandWithoutArgumentsAcceptsAnyPayload) {
  Capture bytes, list;
  // get_log_paths declares no arguments, so neither a bytes body nor a JSON array is decoded or
  // refused.
  dispatcher_.dispatch(bytes.call("get_log_paths", shell::RawBytes{"\xff"}));
  dispatcher_.dispatch(list.call("get_log_paths", Json::array()));
  EXPECT_TRUE(bytes.peek()->first);
  EXPECT_TRUE(list.peek()->first);
}

TEST_F(DispatcherTest, AsyncCallsRunConcurrentlyAndDoNotHoldUpSyncOnes) {
  std::promise<void> open;
  // The gate stays closed, so both slow calls block inside their tasks until set_value below.
  gate_ = open.get_future().share();
  Capture first, second, sync;
  EXPECT_TRUE(dispatcher_.dispatch(first.call("slow", Json{{"tag", "one"}})));
  EXPECT_TRUE(dispatcher_.dispatch(second.call("slow", Json{{"tag", "two"}})));
  // dispatch returned true for both async calls, yet neither has answered while the gate is
  // closed.
  EXPECT_EQ(first.count() + second.count(), 0u);
  // A sync call gets its reply at once, while two async calls are still waiting.
  dispatcher_.dispatch(sync.call("get_log_paths", Json::object()));
  EXPECT_TRUE(sync.peek().has_value());
  open.set_value();
  EXPECT_EQ(first.wait(), std::make_pair(true, Json("one")));
  EXPECT_EQ(second.wait(), std::make_pair(true, Json("two")));
}

TEST_F(DispatcherTest, AsyncArgumentErrorsUseTheSameTexts) {
  Capture c;
  // For an async command, dispatch accepts the call and the decoding error arrives later as the
  // reply. Its text matches what a sync command would send.
  EXPECT_TRUE(dispatcher_.dispatch(c.call("slow", Json{{"tag", 3}})));
  EXPECT_EQ(c.wait(), std::make_pair(false, Json("invalid args `tag` for command `slow`: invalid "
                                                 "type: integer `3`, expected a string")));
  Capture app_only;
  dispatcher_.dispatch(app_only.call("stop_gateway", shell::RawBytes{"x"}));
  EXPECT_EQ(app_only.wait(), std::make_pair(true, Json(true)));
}

TEST_F(DispatcherTest, AsyncPanicAnswersThePageAndLaterCallsWork) {
  Capture boom, fine;
  dispatcher_.dispatch(boom.call("explode", Json{{"explode", true}}));
  auto reply = boom.wait();
  EXPECT_FALSE(reply.first);
  // The exception's what() follows a fixed text that names the command.
  EXPECT_EQ(reply.second, "Command explode failed unexpectedly: boom");
  // A later call to the same command still answers, so the throw ended only its own task.
  dispatcher_.dispatch(fine.call("explode", Json{{"explode", false}}));
  EXPECT_EQ(fine.wait(), std::make_pair(true, Json(true)));
}

TEST_F(DispatcherTest, SyncPanicEndsTheProcessWithCode101) {
  // Registered here rather than in the fixture, so no other test can reach it.
  table_.add("crash", Exec::Sync, []() -> bool { throw std::runtime_error("sync boom"); });
  Capture c;
  // EXPECT_EXIT runs the dispatch in a child process. The sync throw must end that child with exit
  // code 101 instead of sending a reply.
  EXPECT_EXIT(dispatcher_.dispatch(c.call("crash", Json::object())), ::testing::ExitedWithCode(101),
              "");
}

}  // namespace
