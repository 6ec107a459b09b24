// Asking our own gateway to re-read its config and plugins without a new process, and what
// follows each time it did.
#pragma once

#include <functional>
#include <memory>

#include "common/result.h"

namespace base {

// SIGUSR1 to the gateway the app started (inside its sandbox when it runs in one), never to a
// pid read from the agent's files. Fails when no gateway of ours runs.
common::Status signal_gateway_reload();

// A job asked for on every reload line, run with at most one run going and one waiting, however
// many lines come: a flood of lines costs neither a thread nor a run each.
class CoalescedJob {
 public:
  // Starts `loop` on a thread of its own; false when no thread could be had.
  using Launch = std::function<bool(std::function<void()> loop)>;

  explicit CoalescedJob(std::function<void()> job, Launch launch = detached_thread);

  // Runs the job soon: at once when idle, after the current run otherwise.
  void request();

  // A detached std::thread; a refused thread is logged, never thrown.
  static bool detached_thread(std::function<void()> loop);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace base
