#include "webview/gtk/page_keeping.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace shell::gtk {
namespace {

using common::Json;

// Runs the loop until `done` holds; false after a bound (a hang is a failure, not a wait).
template <typename F>
bool run_until(F done) {
  for (int i = 0; i < 20'000'000 && !done(); ++i) g_main_context_iteration(nullptr, FALSE);
  return done();
}

// Windows whose pages answer what the test says, in the order asked.
struct Windows {
  struct Asked {
    std::uint64_t view;
    std::string script;
    std::function<void(std::optional<Json>)> done;
  };
  std::map<std::string, WindowPage, std::less<>> pages;
  std::deque<Asked> asked;
  std::vector<std::string> made, dropped;
  std::vector<bool> released;
  std::uint64_t next_view = 0;
  PageKeeping keeping{ports()};

  PageKeeping::Ports ports() {
    PageKeeping::Ports p;
    p.find = [this](std::string_view label) -> WindowPage* {
      auto it = pages.find(label);
      return it == pages.end() ? nullptr : &it->second;
    };
    p.each = [this](const std::function<void(WindowPage&)>& fn) {
      for (auto& [label, page] : pages) fn(page);
    };
    p.make_page = [this](WindowPage& page) {
      page.view = ++next_view;
      made.push_back(page.label);
    };
    p.drop_page = [this](WindowPage& page) {
      page.view.reset();
      dropped.push_back(page.label);
    };
    p.ask = [this](std::uint64_t view, const std::string& script,
                   std::function<void(std::optional<Json>)> done) {
      asked.push_back({view, script, std::move(done)});
    };
    p.main_page_released = [this](bool r) { released.push_back(r); };
    p.ask_again_after = std::chrono::milliseconds(1);
    p.start_again_after = std::chrono::milliseconds(1);
    p.touched_hold = std::chrono::milliseconds(1);
    return p;
  }

  WindowPage& open(const std::string& label) {
    WindowPage& page = pages[label];
    page.label = label;
    page.shown = true;
    page.view = ++next_view;
    return page;
  }
  // Answers the oldest question, which must be about `about` ("next_wake" or "kept").
  void answer(const char* about, std::optional<Json> value) {
    ASSERT_FALSE(asked.empty()) << about;
    Asked a = std::move(asked.front());
    asked.pop_front();
    EXPECT_NE(a.script.find(about), std::string::npos) << a.script;
    a.done(std::move(value));
  }
};

// What a hidden page answers decides whether it goes: it goes once it said when the main page
// wakes (or, not being the main page, that it cannot know) and what it keeps.
TEST(PageKeeping, AHiddenPageGoesOnlyOnceItSaidWhenToWakeAndWhatItKeeps) {
  const Json kept = {{"screen", "rules"}};
  const std::string kept_text = kept.dump();
  struct Case {
    const char* what;
    const char* label;
    std::optional<Json> wake;
    bool kept_asked;
    std::optional<Json> kept;  // the page's answer: its text, or nothing when it failed
    bool goes;
  } cases[] = {
      {"no reminder ahead", "main", Json(-1), true, Json(kept_text), true},
      {"a reminder ahead", "main", Json(60'000), true, Json(kept_text), true},
      {"the main page before its store loaded", "main", Json(nullptr), false, {}, false},
      {"an overlay without the store", "prompt-overlay", Json(nullptr), true, Json(kept_text),
       true},
      {"the script failed", "main", std::nullopt, false, {}, false},
      {"a wake before now", "main", Json(-2), false, {}, false},
      {"a wake that is no number", "reminder-overlay", Json("soon"), false, {}, false},
      {"kept is no object", "main", Json(5), true, Json("[1]"), false},
      {"kept is no text", "main", Json(5), true, kept, false},
      {"kept cannot be said", "main", Json(5), true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Windows w;
    WindowPage& page = w.open(c.label);
    w.keeping.hidden(page);
    EXPECT_FALSE(page.shown);
    w.answer("next_wake", c.wake);
    if (c.kept_asked) w.answer("kept", c.kept);
    EXPECT_TRUE(w.asked.empty());
    EXPECT_EQ(w.dropped.size(), c.goes ? 1u : 0u);
    EXPECT_EQ(page.view.has_value(), !c.goes);
    const bool main = std::string(c.label) == "main";
    EXPECT_EQ(w.released, c.goes && main ? std::vector<bool>{true} : std::vector<bool>{});
    if (c.goes) {
      // The next page gets what this one kept, once.
      EXPECT_EQ(page.kept.take_script(), "window.__QUENMARLE_KEPT__ = " + kept.dump() + ";");
      EXPECT_EQ(page.kept.take_script(), "");
    }
  }
}

// A page hidden while it starts cannot say yet: it is asked again, and goes once it can.
TEST(PageKeeping, AHiddenPageThatCannotSayYetIsAskedAgainUntilItGoes) {
  Windows w;
  WindowPage& page = w.open("main");
  w.keeping.hidden(page);
  w.answer("next_wake", Json(nullptr));
  ASSERT_TRUE(run_until([&] { return !w.asked.empty(); }));
  w.answer("next_wake", Json(-1));
  w.answer("kept", Json("{}"));
  EXPECT_EQ(w.dropped, std::vector<std::string>{"main"});
  EXPECT_FALSE(page.view);
}

TEST(PageKeeping, AnAnswerForAnEarlierHideNeverTakesThePageShownSince) {
  Windows w;
  WindowPage& page = w.open("main");
  w.keeping.hidden(page);
  w.keeping.shown(page);
  w.answer("next_wake", Json(-1));
  w.keeping.hidden(page);
  w.keeping.shown(page);
  w.answer("next_wake", Json(-1));
  EXPECT_TRUE(w.asked.empty()) << "a page shown again is not asked what it keeps";
  EXPECT_TRUE(page.view);
  EXPECT_TRUE(w.dropped.empty());
}

// The hidden main page is started again when its next reminder falls due; an overlay going
// meanwhile, which has no store, leaves that wake where it was.
TEST(PageKeeping, TheHiddenMainPageWakesWhenItsReminderFallsDue) {
  Windows w;
  WindowPage& main = w.open("main");
  WindowPage& overlay = w.open("prompt-overlay");
  w.keeping.hidden(main);
  w.answer("next_wake", Json(30));
  w.answer("kept", Json("{}"));
  ASSERT_FALSE(main.view);
  w.keeping.hidden(overlay);
  w.answer("next_wake", Json(nullptr));
  w.answer("kept", Json("{}"));
  ASSERT_FALSE(overlay.view);
  ASSERT_TRUE(run_until([&] { return main.view.has_value(); }));
  EXPECT_EQ(w.made, std::vector<std::string>{"main"});
  EXPECT_EQ(w.released, (std::vector<bool>{true, false}));
  EXPECT_FALSE(main.shown) << "woken hidden";
  EXPECT_FALSE(overlay.view);
}

// The tray touched while the main window is hidden: its page starts (what it kept handed
// over), a show soon after uses it, and one not followed by a show goes again after the hold.
// A page still being given back for the last hide stays instead of going and starting anew.
TEST(PageKeeping, ATouchOfTheTrayStartsTheHiddenMainPageAheadOfAShow) {
  Windows w;
  WindowPage& main = w.open("main");
  w.keeping.hidden(main);
  w.answer("next_wake", Json(-1));
  w.answer("kept", Json(R"({"main.screen":"logs"})"));
  ASSERT_FALSE(main.view);

  w.keeping.touched();
  ASSERT_TRUE(main.view);
  EXPECT_FALSE(main.shown);
  EXPECT_EQ(main.kept.take_script(), R"(window.__QUENMARLE_KEPT__ = {"main.screen":"logs"};)");
  const auto touched_view = *main.view;
  w.keeping.shown(main);
  EXPECT_EQ(main.view, touched_view) << "the show uses the page started ahead";
  EXPECT_EQ(w.made, std::vector<std::string>{"main"});

  // Touched, not shown: it goes after the hold, as a hidden page goes.
  w.keeping.hidden(main);
  w.answer("next_wake", Json(-1));
  w.answer("kept", Json("{}"));
  w.keeping.touched();
  ASSERT_TRUE(main.view);
  ASSERT_TRUE(run_until([&] { return !w.asked.empty(); }));
  w.answer("next_wake", Json(-1));
  w.answer("kept", Json("{}"));
  EXPECT_FALSE(main.view);

  // Touched while a release is under way: the page stays, the release no longer acts.
  w.keeping.shown(main);
  w.keeping.hidden(main);
  const auto running = *main.view;
  w.keeping.touched();
  w.answer("next_wake", Json(-1));
  EXPECT_EQ(main.view, running);
  const auto made = w.made.size();
  w.keeping.shown(main);
  EXPECT_EQ(w.made.size(), made);

  // A shown window is not touched into anything.
  w.keeping.touched();
  EXPECT_EQ(w.made.size(), made);
}

// A window process that ends by itself: shown windows get their pages again, with what they
// told last; a while later when it ended just as soon the time before.
TEST(PageKeeping, ALostWindowProcessGivesTheShownWindowsTheirPagesOnceInAWhile) {
  Windows w;
  WindowPage& main = w.open("main");
  WindowPage& overlay = w.open("prompt-overlay");
  w.keeping.hidden(overlay);
  w.keeping.told(main, R"({"draft":"hello"})");
  w.keeping.told(main, "not json");
  w.keeping.lost();
  EXPECT_EQ(w.dropped, (std::vector<std::string>{"main", "prompt-overlay"}));
  EXPECT_EQ(w.made, std::vector<std::string>{"main"});
  EXPECT_FALSE(overlay.view);
  EXPECT_EQ(main.kept.take_script(), R"(window.__QUENMARLE_KEPT__ = {"draft":"hello"};)");
  // The overlay's question went with its page.
  w.answer("next_wake", Json(-1));
  EXPECT_TRUE(w.asked.empty());

  w.keeping.lost();
  EXPECT_EQ(w.made, std::vector<std::string>{"main"}) << "ended again at once: not at once";
  EXPECT_FALSE(main.view);
  ASSERT_TRUE(run_until([&] { return main.view.has_value(); })) << "nor left blank";
  EXPECT_EQ(w.made, (std::vector<std::string>{"main", "main"}));
  EXPECT_FALSE(overlay.view) << "a hidden window gets no page";

  // Ended as soon after the pause: no loop of starts, the next show starts it.
  w.keeping.lost();
  bool waited = false;
  g_timeout_add(
      50,
      +[](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &waited);
  ASSERT_TRUE(run_until([&] { return waited; }));
  EXPECT_EQ(w.made.size(), 2u);
  EXPECT_FALSE(main.view);
  w.keeping.shown(main);
  EXPECT_TRUE(main.view);
}

}  // namespace
}  // namespace shell::gtk
