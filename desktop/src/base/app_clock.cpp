/*
 * Records the steady-clock time of the first mark_app_started call only; app_started_at stays
 * empty until that call.
 */
#include "base/app_clock.h"

#include <mutex>

namespace base {

namespace {
std::once_flag g_started_once;
std::optional<std::chrono::steady_clock::time_point> g_started;
}  // namespace

void mark_app_started() {
  std::call_once(g_started_once, [] { g_started = std::chrono::steady_clock::now(); });
}

std::optional<std::chrono::steady_clock::time_point> app_started_at() {
  return g_started;
}

}  // namespace base
