// Process-wide state of the gateway supervision: the tracked child and the flags that govern
// starts.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/supervision/sandboxed_run.h"

namespace base {

// GATEWAY_START_IN_PROGRESS, GATEWAY_BLOCKED, SKIP_NEXT_CANARY.
std::atomic<bool>& gateway_start_in_progress();
std::atomic<bool>& gateway_blocked();
std::atomic<bool>& skip_next_canary();

// A stop asked for while a start runs; the start gives up at its next step.
std::atomic<std::uint64_t>& gateway_stop_generation();

// GATEWAY_CHILD: only a read, a replacement or a take happen under its lock.
void put_gateway_child(KeptChild child);
std::optional<KeptChild> take_gateway_child();
std::optional<pid_t> gateway_child_pid();
// Runs `act` with the tracked child's pid under the slot's lock, so the pid cannot be reaped
// and reused meanwhile; false when no child is tracked.
bool act_on_gateway_child(const std::function<bool(pid_t)>& act);
// When the tracked child has ended: takes it out and returns its exit code.
std::optional<int> take_gateway_child_if_exited();

void mark_gateway_started();
// When this process last spawned the gateway child; nothing before the first spawn.
std::optional<std::chrono::steady_clock::time_point> gateway_started_at();
std::uint64_t gateway_uptime();

// For the exit paths: takes the child and, when there was one, announces and ends it.
bool kill_gateway_child(const std::function<void()>& announce);

}  // namespace base
