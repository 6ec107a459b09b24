// Timed online-mode changes: a change with a time limit remembers the mode it replaced, and once
// the limit has passed the mode returns to it.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.h"
#include "common/time.h"
#include "velmoran/core/records.h"
#include "velmoran/core/store.h"
#include "velmoran/service/service_state.h"

namespace velmoran::service {

// Sets the mode; with an end time the mode in force before (or the one an earlier, still open
// window will return to) is kept for the return. Without one, any open window is closed.
common::Status set_online_mode_with_window(core::PolicyDb& db, const ServiceState& state,
                                           core::OnlineMode mode,
                                           std::optional<common::TimePoint> ends_at);

// Returns to the remembered mode when the window has ended; publishes online_mode_changed.
void settle_online_window(core::PolicyDb& db, const ServiceState& state, common::TimePoint now);

// Whether a timed window may have ended; no store access.
inline bool online_window_due(const ServiceState& state,
                              common::TimePoint now = common::now_utc()) {
  return common::unix_millis(now) >= state.online_window_check_ms().load(std::memory_order_relaxed);
}

// For every read of the mode: touches the store only when a window may have ended.
inline void settle_online_window_if_due(core::PolicyDb& db, const ServiceState& state) {
  auto now = common::now_utc();
  if (online_window_due(state, now)) settle_online_window(db, state, now);
}

}  // namespace velmoran::service
