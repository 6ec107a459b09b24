/*
 * Keeps a timed online mode as two settings, its end time and the mode to return to. ServiceState
 * caches the next check time, so readers touch the store only once that time has passed. Setting a
 * mode with an end time records the return mode. Settling restores that mode once the end time is
 * reached, clears the return mode and publishes the change. Both steps run under one process-wide
 * mutex.
 */
#include "online_window.h"

#include <limits>
#include <mutex>
#include <string>

#include "api_support.h"
#include "velmoran/core/text_forms.h"

namespace velmoran::service {
namespace {

constexpr std::string_view kEndsAtKey = "online_window_expires_at";
constexpr std::string_view kReturnModeKey = "online_window_return_mode";
// Check time for "no window open": the largest int64, so online_window_due stays false.
constexpr std::int64_t kNoWindow = std::numeric_limits<std::int64_t>::max();

// One return at a time, so a window's end is applied and announced once.
std::mutex& window_mutex() {
  static std::mutex m;
  return m;
}

std::optional<core::OnlineMode> mode_from_text(std::string_view text) {
  for (auto mode : {core::OnlineMode::Offline, core::OnlineMode::ApisOnly,
                    core::OnlineMode::ApisAndWeb, core::OnlineMode::Everything}) {
    if (core::to_text(mode) == text) return mode;
  }
  return std::nullopt;
}

}  // namespace

common::Status set_online_mode_with_window(core::PolicyDb& db, const ServiceState& state,
                                           core::OnlineMode mode,
                                           std::optional<common::TimePoint> ends_at) {
  std::lock_guard lock(window_mutex());
  std::optional<std::string> return_mode;
  if (ends_at) {
    auto open = core::load_setting(db, kReturnModeKey);
    // A return mode left by a window still open is kept, so two timed changes in a row still
    // return to the mode in force before the first. A missing or unknown stored value falls back
    // to the current mode.
    if (open && *open && mode_from_text(**open)) {
      return_mode = **open;
    } else {
      auto current = core::load_online_mode(db);
      if (!current) return current.error();
      return_mode = std::string(core::to_text(*current));
    }
  }
  if (auto st = core::store_online_mode(db, mode); !st) return st;
  if (ends_at) {
    // Best effort: without the end time the mode still changes, as an untimed change would.
    if (core::store_setting(db, kEndsAtKey, core::to_rfc3339(*ends_at)) &&
        core::store_setting(db, kReturnModeKey, *return_mode)) {
      state.online_window_check_ms().store(common::unix_millis(*ends_at));
    }
  } else {
    (void)core::store_setting(db, kReturnModeKey, "");
    state.online_window_check_ms().store(kNoWindow);
  }
  return {};
}

void settle_online_window(core::PolicyDb& db, const ServiceState& state, common::TimePoint now) {
  std::lock_guard lock(window_mutex());
  auto return_text = core::load_setting(db, kReturnModeKey);
  if (!return_text) return;  // the store is unreadable now; the next check tries again
  auto return_mode = *return_text ? mode_from_text(**return_text) : std::nullopt;
  if (!return_mode) {
    state.online_window_check_ms().store(kNoWindow);
    return;
  }
  auto ends_text = core::load_setting(db, kEndsAtKey);
  if (!ends_text) return;
  auto ends_at = *ends_text ? common::parse_rfc3339(**ends_text) : std::nullopt;
  // An unreadable end time cannot keep a wider mode open: the window counts as ended.
  if (ends_at && *ends_at > now) {
    state.online_window_check_ms().store(common::unix_millis(*ends_at));
    return;
  }
  // If the restore fails, the settings and the check time stay as they are, so the next due check
  // tries again.
  if (!core::store_online_mode(db, *return_mode)) return;
  (void)core::store_setting(db, kReturnModeKey, "");
  state.online_window_check_ms().store(kNoWindow);
  std::string text(core::to_text(*return_mode));
  state.publish_event(OnlineModeChangedEvent{text});
  api_log()->info("Online mode: {} (timed window ended)", text);
}

}  // namespace velmoran::service
