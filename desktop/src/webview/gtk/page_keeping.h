#pragma once

// When a window has a page. A hidden window gives its page and, with the last page, the web
// engine back; what the page keeps (its screen, drafts) is handed to the page made after it.
// The main page checks when reminders fall due: hidden, it is started again then. A window
// process that ends by itself gives the shown windows their pages again. Main thread only.

#include <glib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace shell::gtk {

// An object the page gave as what it keeps, nothing for anything else (or too large).
std::optional<common::Json> parse_kept(std::string_view text);

// What a window's page keeps for the page made after it: asked for as the page is given
// back, told by the page whenever it changes (a page lost with its window process comes back
// as it was), handed to the next page once.
class KeptPage {
 public:
  // The running page says what it keeps now.
  void told(common::Json kept) { live_ = std::move(kept); }
  // The page was given back keeping `kept`.
  void released(common::Json kept);
  // The page went without a word (its process ended): the next one gets what it told last.
  void lost();
  // Script that hands what is kept to a new page, before its own scripts; empty for none.
  // What it hands is handed once.
  std::string take_script();

 private:
  std::optional<common::Json> live_;
  std::optional<common::Json> next_;
};

// A window's page as page keeping sees it.
struct WindowPage {
  std::string label;
  // The page in the window process, none while the hidden window has given it back. Never
  // the same twice: an answer meant for a page given back never reaches the one after it.
  std::optional<std::uint64_t> view;
  // Counts hides, so that a release decided for one hide never acts after a later show.
  std::uint64_t hides = 0;
  bool shown = false;
  KeptPage kept;
};

class PageKeeping {
 public:
  struct Ports {
    // The page of the window `label`; nullptr once the window is gone.
    std::function<WindowPage*(std::string_view label)> find;
    // Every window's page.
    std::function<void(const std::function<void(WindowPage&)>&)> each;
    // Gives the window a page (its view set), or takes it out.
    std::function<void(WindowPage&)> make_page;
    std::function<void(WindowPage&)> drop_page;
    // Runs a script in a page; `done` gets its value, nothing when it failed.
    std::function<void(std::uint64_t view, const std::string& script,
                       std::function<void(std::optional<common::Json>)> done)>
        ask;
    // The hidden main window gave its page back (true), or has one again (false).
    std::function<void(bool released)> main_page_released;
    // A hidden page that could not say yet (still starting) is asked again this much later.
    std::chrono::milliseconds ask_again_after{2000};
    // A window process that ended twice in a row: the shown windows get their pages again
    // this much later (a process that cannot live is not started without pause).
    std::chrono::milliseconds start_again_after{10000};
    // A main page started because the user reached for the tray, while the window stays
    // hidden, goes again this much later unless the window is shown.
    std::chrono::milliseconds touched_hold{20000};
  };

  explicit PageKeeping(Ports ports) : ports_(std::move(ports)) {}
  ~PageKeeping();
  PageKeeping(const PageKeeping&) = delete;
  PageKeeping& operator=(const PageKeeping&) = delete;

  // The window is being shown: it has its page again.
  void shown(WindowPage& page);
  // The window was hidden: its page goes once it said what it keeps.
  void hidden(WindowPage& page);
  // The page says what it keeps now (its text, unparsed).
  void told(WindowPage& page, std::string_view text);
  // The window process ended by itself: every page is gone; the shown windows get theirs
  // again at once, or a while later when it ended just as soon the time before.
  void lost();
  // The user reached for the tray (its menu opened): a hidden main window without a page
  // starts one, so that a show soon after finds it drawn.
  void touched();

 private:
  // What a page going away says about the main page's next wake.
  struct Wake {
    enum class Say { kCannot, kNothing, kIn } say = Say::kCannot;
    long long ms = -1;  // kIn: -1 for no reminder ahead
  };

  void give_shown_pages();
  void release_later(WindowPage& page);
  void try_release(WindowPage& page, std::uint64_t hide, int tries);
  void ask_again_later(const std::string& label, std::uint64_t hide, int tries);
  void ask_next_wake(WindowPage& page, std::function<void(Wake)> done);
  void ask_kept(WindowPage& page, std::function<void(std::optional<common::Json>)> done);
  void schedule_wake(long long ms);
  void start_hidden_main(std::chrono::milliseconds hold);
  void trim_later();

  Ports ports_;
  guint wake_source_ = 0;
  guint hold_source_ = 0;
  guint trim_source_ = 0;
  guint start_again_source_ = 0;
  // Per window: the next try at giving back its hidden page.
  std::map<std::string, guint, std::less<>> again_sources_;
  std::chrono::steady_clock::time_point last_lost_{};
  // When the shown windows last got their pages again after a pause.
  std::optional<std::chrono::steady_clock::time_point> started_again_at_;
};

}  // namespace shell::gtk
