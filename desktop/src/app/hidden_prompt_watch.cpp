/*
 * While the main window is hidden, follows the service's event stream and shows the approval
 * overlay whenever a prompt_pending event arrives. set_active starts one follower task per
 * activation and tags it with a run number. Any later change bumps run_, so an older follower
 * finds current() or rest() failing and stops. following_ counts live followers, and the
 * destructor waits for it to reach zero so that no task outlives the object it captures.
 */
#include "app/hidden_prompt_watch.h"

#include <chrono>
#include <string>

#include "app/app_handle.h"
#include "app/logging.h"
#include "app/task_runtime.h"
#include "base/service/service_connection.h"
#include "commands/overlays/overlay_commands.h"
#include "common/http_stream.h"
#include "common/json.h"

namespace app {

bool announces_pending_prompt(std::string_view line) {
  if (!line.starts_with("data:")) return false;
  // Only SSE data lines count; a payload that fails to parse or is not an object is ignored.
  auto event = common::parse_lenient(line.substr(5));
  if (!event || !event->is_object()) return false;
  auto type = event->find("type");
  return type != event->end() && type->is_string() && *type == "prompt_pending";
}

HiddenPromptWatch::~HiddenPromptWatch() {
  std::unique_lock lock(mutex_);
  active_ = false;
  ++run_;
  changed_.notify_all();
  // Bumping run_ and notifying wakes a resting follower at once. The wait releases the lock so
  // finishing tasks can decrement following_.
  changed_.wait(lock, [this] { return following_ == 0; });
}

void HiddenPromptWatch::set_active(bool active) {
  std::uint64_t run = 0;
  {
    std::lock_guard lock(mutex_);
    // Setting the same state again changes nothing, so a repeated hide does not start a second
    // follower.
    if (active_ == active) return;
    active_ = active;
    run = ++run_;
    changed_.notify_all();
    if (!active) return;
    // The follower is counted under the lock before it is spawned, so the destructor cannot miss a
    // task that has not started yet.
    ++following_;
  }
  app_.runtime().spawn([this, run] {
    follow(run);
    std::lock_guard lock(mutex_);
    --following_;
    changed_.notify_all();
  });
}

bool HiddenPromptWatch::current(std::uint64_t run) {
  std::lock_guard lock(mutex_);
  return run_ == run;
}

bool HiddenPromptWatch::rest(std::uint64_t run, int ms) {
  std::unique_lock lock(mutex_);
  // Returns true only if the whole wait passed with the run still current; false tells the caller
  // to stop.
  return !changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return run_ != run; });
}

void HiddenPromptWatch::follow(std::uint64_t run) {
  log()->info("main window hidden: following the service's events for prompts");
  while (current(run)) {
    auto connection = base::load_velmoran_config();
    // The token goes only to a service that proved it is ours.
    if (connection.token.empty() || !base::token_may_go_to(connection.url)) {
      if (!rest(run, 5000)) break;
      continue;
    }
    std::string pending;
    common::HttpRequest request{
        "GET",
        connection.url + "/api/events",
        {{"Authorization", "Bearer " + connection.token}, {"Accept", "text/event-stream"}},
        std::nullopt,
        std::chrono::milliseconds(0)};
    const auto on_body = [&](std::string_view piece) {
      pending.append(piece);
      // An event line is small; a stream that sends no line end is not ours to keep.
      if (pending.size() > 64 * 1024) return false;
      // A piece may hold several lines or part of one, so complete lines are cut off the front and
      // any partial tail waits in pending for the next piece.
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // current() is checked again, so an event arriving just after the window comes back does
        // not raise the overlay.
        if (announces_pending_prompt(line) && current(run)) {
          if (auto shown = commands::overlays::show_overlay(app_.shell(),
                                                            commands::overlays::kPromptOverlay);
              !shown) {
            log()->warn("approval overlay: {}", common::chained_text(shown.error()));
          }
        }
      }
      // The callback's answer reflects whether this run is still the current one.
      return current(run);
    };
    common::http_stream(request, on_body);
    // The stream ended (the service went or restarted): again after a short rest.
    if (!rest(run, 2000)) break;
  }
  log()->info("main window has its page again: it watches the prompts itself");
}

}  // namespace app
