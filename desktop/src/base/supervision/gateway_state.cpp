/*
 * Holds the process-wide gateway supervision state in function-local statics: atomic flags and a
 * stop generation, the tracked child in a mutex-guarded slot, and the last spawn time in a second
 * guarded slot. Each access to the child slot goes through these functions, so the lock covers
 * every read, swap or take of the child.
 */
#include "base/supervision/gateway_state.h"

#include <mutex>

#include "base/supervision/supervision_clock.h"

namespace base {

namespace {

struct GatewaySlot {
  std::mutex mutex;
  std::optional<KeptChild> child;
};
GatewaySlot& slot() {
  static GatewaySlot s;
  return s;
}

struct StartedAt {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> at;
};
StartedAt& started_at() {
  static StartedAt s;
  return s;
}

}  // namespace

std::atomic<bool>& gateway_start_in_progress() {
  static std::atomic<bool> flag{false};
  return flag;
}
std::atomic<bool>& gateway_blocked() {
  static std::atomic<bool> flag{false};
  return flag;
}
std::atomic<bool>& skip_next_canary() {
  static std::atomic<bool> flag{false};
  return flag;
}
std::atomic<std::uint64_t>& gateway_stop_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

void put_gateway_child(KeptChild child) {
  std::optional<KeptChild> old;
  {
    std::lock_guard lock(slot().mutex);
    // The previous child is ended only after the lock is released, so a slow end does not hold up
    // other users of the slot.
    old = std::exchange(slot().child, std::move(child));
  }
  if (old) old->end();
}

std::optional<KeptChild> take_gateway_child() {
  std::lock_guard lock(slot().mutex);
  return std::exchange(slot().child, std::nullopt);
}

std::optional<pid_t> gateway_child_pid() {
  std::lock_guard lock(slot().mutex);
  if (!slot().child) return std::nullopt;
  return slot().child->pid();
}

bool act_on_gateway_child(const std::function<bool(pid_t)>& act) {
  std::lock_guard lock(slot().mutex);
  // A code from try_wait means the child has exited; such a child stays in the slot and is not
  // acted on.
  if (!slot().child || slot().child->try_wait()) return false;
  return act(slot().child->pid());
}

std::optional<int> take_gateway_child_if_exited() {
  std::lock_guard lock(slot().mutex);
  if (!slot().child) return std::nullopt;
  auto code = slot().child->try_wait();
  // Only an exited child is taken out; a running one stays tracked and nothing is returned.
  if (code) slot().child.reset();
  return code;
}

void mark_gateway_started() {
  std::lock_guard lock(started_at().mutex);
  started_at().at = std::chrono::steady_clock::now();
}

std::optional<std::chrono::steady_clock::time_point> gateway_started_at() {
  std::lock_guard lock(started_at().mutex);
  return started_at().at;
}

std::uint64_t gateway_uptime() {
  std::lock_guard lock(started_at().mutex);
  if (!started_at().at) return 0;
  // Whole seconds, truncated: 2999 ms elapsed gives 2.
  return static_cast<std::uint64_t>(elapsed_ms(*started_at().at) / 1000);
}

bool kill_gateway_child(const std::function<void()>& announce) {
  // Taking the child first means that, of several concurrent callers, only one can announce and
  // end it.
  auto child = take_gateway_child();
  if (!child) return false;
  if (announce) announce();
  child->end();
  return true;
}

}  // namespace base
