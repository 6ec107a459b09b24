#include "webview/gtk/page_keeping.h"

#include <malloc.h>

#include <algorithm>

#include "webview/logging.h"
#include "webview/shell.h"

namespace shell::gtk {

namespace {
// Drafts and screens, not documents: a page keeping more keeps nothing.
constexpr std::size_t kKeptMaxBytes = 1 << 20;
// Long enough for the window process to be gone and its connection closed.
constexpr guint kTrimAfterSeconds = 5;
// How long a page woken for a reminder stays before it goes again.
constexpr std::chrono::seconds kWakeHold{60};
// A hidden page that cannot say is asked this many times, then keeps running until it is
// shown and hidden again.
constexpr int kReleaseTries = 30;
// A window process that ends again this soon is not started again until the next show.
constexpr std::chrono::seconds kLostAgainWithin{10};

// The reminders' own store answers (a page without one answers null).
constexpr const char* kNextWakeScript =
    "typeof window.__quenmarle_next_wake === 'function' ? window.__quenmarle_next_wake() : null";
constexpr const char* kKeptScript =
    "typeof window.__quenmarle_kept === 'function' ? window.__quenmarle_kept() : '{}'";

void remove_source(guint& source) {
  if (source) g_source_remove(source);
  source = 0;
}
}  // namespace

std::optional<common::Json> parse_kept(std::string_view text) {
  if (text.size() > kKeptMaxBytes) return std::nullopt;
  auto kept = common::parse_lenient(text);
  if (!kept || !kept->is_object()) return std::nullopt;
  return kept;
}

void KeptPage::released(common::Json kept) {
  live_.reset();
  next_ = std::move(kept);
}

void KeptPage::lost() {
  if (live_) next_ = std::move(live_);
  live_.reset();
}

std::string KeptPage::take_script() {
  // Until the new page tells, it holds what it was handed.
  live_ = std::move(next_);
  next_.reset();
  if (!live_) return {};
  // A JSON value is a script literal (U+2028/2029 are valid in script strings since ES2019).
  return "window.__QUENMARLE_KEPT__ = " + common::to_compact(*live_) + ";";
}

PageKeeping::~PageKeeping() {
  for (guint* source : {&wake_source_, &hold_source_, &trim_source_, &start_again_source_}) {
    remove_source(*source);
  }
  for (auto& [label, source] : again_sources_) remove_source(source);
}

void PageKeeping::shown(WindowPage& page) {
  page.shown = true;
  const bool main = page.label == kMainWindow;
  if (!page.view) {
    ports_.make_page(page);
    if (main && ports_.main_page_released) ports_.main_page_released(false);
  }
  if (main) schedule_wake(-1);
}

void PageKeeping::hidden(WindowPage& page) {
  page.shown = false;
  release_later(page);
}

void PageKeeping::release_later(WindowPage& page) {
  if (!page.view) return;
  try_release(page, ++page.hides, 0);
}

void PageKeeping::try_release(WindowPage& page, std::uint64_t hide, int tries) {
  // Still the page of this hide: not closed, shown again or given back since.
  auto still = [this, label = page.label, hide]() -> WindowPage* {
    WindowPage* p = ports_.find(label);
    return p && !p->shown && p->hides == hide && p->view ? p : nullptr;
  };
  ask_next_wake(page, [this, still, hide, tries](Wake wake) {
    WindowPage* p = still();
    if (!p) return;
    // A page that cannot say (yet) keeps running, and is asked again.
    if (wake.say == Wake::Say::kCannot) return ask_again_later(p->label, hide, tries);
    ask_kept(*p, [this, still, wake, hide, tries](std::optional<common::Json> kept) {
      WindowPage* p = still();
      if (!p) return;
      // A page that cannot say what it keeps keeps running: nothing the user sees is lost.
      if (!kept) return ask_again_later(p->label, hide, tries);
      p->kept.released(std::move(*kept));
      if (wake.say == Wake::Say::kIn) schedule_wake(wake.ms);
      const bool main = p->label == kMainWindow;
      ports_.drop_page(*p);
      if (main && ports_.main_page_released) ports_.main_page_released(true);
      trim_later();
    });
  });
}

void PageKeeping::ask_again_later(const std::string& label, std::uint64_t hide, int tries) {
  if (tries + 1 >= kReleaseTries) {
    log()->warn("the hidden page of window {} cannot say what it keeps: it keeps running", label);
    return;
  }
  struct Again {
    PageKeeping* keeping;
    std::string label;
    std::uint64_t hide;
    int tries;
  };
  guint& source = again_sources_[label];
  remove_source(source);
  source = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(ports_.ask_again_after.count()),
      +[](gpointer data) -> gboolean {
        const auto& again = *static_cast<Again*>(data);
        again.keeping->again_sources_.erase(again.label);
        WindowPage* p = again.keeping->ports_.find(again.label);
        if (p && !p->shown && p->hides == again.hide && p->view) {
          again.keeping->try_release(*p, again.hide, again.tries + 1);
        }
        return G_SOURCE_REMOVE;
      },
      std::make_unique<Again>(Again{this, label, hide, tries}).release(),
      +[](gpointer data) { std::unique_ptr<Again>(static_cast<Again*>(data)); });
}

void PageKeeping::told(WindowPage& page, std::string_view text) {
  if (auto kept = parse_kept(text)) page.kept.told(std::move(*kept));
}

void PageKeeping::lost() {
  const auto now = std::chrono::steady_clock::now();
  const bool again = now - last_lost_ > kLostAgainWithin;
  // Pages given again after the pause that end as soon: no more tries until the next show.
  const bool after_pause = started_again_at_ && now - *started_again_at_ <= kLostAgainWithin;
  started_again_at_.reset();
  last_lost_ = now;
  ports_.each([this](WindowPage& page) {
    page.kept.lost();
    ports_.drop_page(page);
  });
  remove_source(start_again_source_);
  if (after_pause) {
    log()->error(
        "the window process ended again after a pause: pages are shown again on the "
        "next show");
    return;
  }
  if (!again) {
    log()->error("the window process ended twice within {} s: pages are shown again in {} ms",
                 kLostAgainWithin.count(), ports_.start_again_after.count());
    start_again_source_ = g_timeout_add(
        static_cast<guint>(ports_.start_again_after.count()),
        +[](gpointer self) -> gboolean {
          auto* keeping = static_cast<PageKeeping*>(self);
          keeping->start_again_source_ = 0;
          keeping->started_again_at_ = std::chrono::steady_clock::now();
          keeping->give_shown_pages();
          return G_SOURCE_REMOVE;
        },
        this);
    return;
  }
  give_shown_pages();
}

void PageKeeping::give_shown_pages() {
  ports_.each([this](WindowPage& page) {
    if (page.shown && !page.view) ports_.make_page(page);
  });
}

// What the page given back held in this process (its connection, buffers, images) is freed
// over the next moments; the heap keeps the freed pages mapped until told otherwise.
void PageKeeping::trim_later() {
  if (trim_source_) return;
  trim_source_ = g_timeout_add_seconds(
      kTrimAfterSeconds,
      +[](gpointer self) -> gboolean {
        static_cast<PageKeeping*>(self)->trim_source_ = 0;
        malloc_trim(0);
        return G_SOURCE_REMOVE;
      },
      this);
}

// The main page cannot say while it starts (its store not loaded yet): it keeps running.
// Another page without a store has nothing to say about the main page's wake.
void PageKeeping::ask_next_wake(WindowPage& page, std::function<void(Wake)> done) {
  const bool main = page.label == kMainWindow;
  ports_.ask(*page.view, kNextWakeScript,
             [main, done = std::move(done)](std::optional<common::Json> value) {
               Wake wake;
               if (value && value->is_null() && !main) {
                 wake.say = Wake::Say::kNothing;
               } else if (value && value->is_number() && value->get<double>() >= -1) {
                 wake.say = Wake::Say::kIn;
                 wake.ms = static_cast<long long>(value->get<double>());
               }
               done(wake);
             });
}

// What the page keeps for the one made after it (screens, drafts): an object, {} for a page
// that keeps nothing; nothing when the page answers otherwise.
void PageKeeping::ask_kept(WindowPage& page,
                           std::function<void(std::optional<common::Json>)> done) {
  ports_.ask(*page.view, kKeptScript, [done = std::move(done)](std::optional<common::Json> value) {
    std::optional<common::Json> kept;
    if (value && value->is_string()) kept = parse_kept(value->get_ref<const std::string&>());
    done(std::move(kept));
  });
}

// Only the main window's page checks reminders; an overlay's storage is the same, so any
// page's answer places the main page's wake.
void PageKeeping::schedule_wake(long long ms) {
  remove_source(wake_source_);
  WindowPage* main = ports_.find(kMainWindow);
  if (ms < 0 || !main || (main->view && main->shown)) return;
  wake_source_ = g_timeout_add(
      static_cast<guint>(std::min<long long>(ms, G_MAXUINT)),
      +[](gpointer self) -> gboolean {
        auto* keeping = static_cast<PageKeeping*>(self);
        keeping->wake_source_ = 0;
        // The main page, hidden, runs its due check as it starts.
        if (WindowPage* m = keeping->ports_.find(kMainWindow); m && !m->view) {
          keeping->start_hidden_main(kWakeHold);
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

void PageKeeping::touched() {
  WindowPage* main = ports_.find(kMainWindow);
  // A page held already (woken for a reminder) runs and goes in its own time.
  if (!main || main->shown || (main->view && hold_source_)) return;
  // A page still being given back for the last hide stays: the release under way no longer acts.
  if (main->view) ++main->hides;
  start_hidden_main(ports_.touched_hold);
}

// The main page, hidden (made now unless it runs): it goes again `hold` later.
void PageKeeping::start_hidden_main(std::chrono::milliseconds hold) {
  WindowPage* main = ports_.find(kMainWindow);
  if (!main) return;
  if (!main->view) {
    ports_.make_page(*main);
    if (ports_.main_page_released) ports_.main_page_released(false);
  }
  remove_source(hold_source_);
  hold_source_ = g_timeout_add(
      static_cast<guint>(hold.count()),
      +[](gpointer self) -> gboolean {
        auto* keeping = static_cast<PageKeeping*>(self);
        keeping->hold_source_ = 0;
        if (WindowPage* m = keeping->ports_.find(kMainWindow); m && !m->shown) {
          keeping->release_later(*m);
        }
        return G_SOURCE_REMOVE;
      },
      this);
}

}  // namespace shell::gtk
