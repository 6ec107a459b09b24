/*
 * Sends the reload signal to the tracked gateway child, and runs a job so that requests coalesce.
 * request marks the shared State running and launches loop. Requests that come while it runs only
 * set waiting, and loop reruns the job once after each pass in which waiting was set, however many
 * requests set it. The launched closure holds its own shared_ptr to State, so loop keeps the state
 * alive after the CoalescedJob is gone.
 */
#include "base/supervision/gateway_reload.h"

#include <signal.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "base/logging.h"
#include "base/supervision/gateway_sandbox.h"
#include "base/supervision/gateway_state.h"
#include "platform/sandbox.h"

namespace base {

common::Status signal_gateway_reload() {
  // The sandboxed child is the sandbox itself: the gateway is the command inside it.
  const bool sandboxed = agent_containment().sandboxed;
  // The signal goes out under the slot's lock through act_on_gateway_child, so sent is false when
  // no child is tracked or it has already exited.
  const bool sent = act_on_gateway_child([sandboxed](pid_t pid) {
    if (sandboxed) return platform::signal_sandboxed_command(pid, SIGUSR1);
    return ::kill(pid, SIGUSR1) == 0;
  });
  if (!sent) return common::Error{"No gateway started by Quenmarle is running."};
  return {};
}

// Shared with the running loop, which may outlive the job's owner.
struct CoalescedJob::State {
  std::function<void()> job;
  Launch launch;
  std::mutex mutex;
  bool running = false;
  bool waiting = false;

  void loop() {
    for (;;) {
      try {
        job();
      } catch (const std::exception& e) {
        log()->error("reload check failed: {}", e.what());
      }
      // Checking waiting and clearing running under one lock means a request either lands before
      // this check and gets a rerun, or sees running false and launches a new loop.
      std::lock_guard lock(mutex);
      if (!waiting) {
        running = false;
        return;
      }
      waiting = false;
    }
  }
};

CoalescedJob::CoalescedJob(std::function<void()> job, Launch launch)
    : state_(std::make_shared<State>()) {
  state_->job = std::move(job);
  state_->launch = std::move(launch);
}

void CoalescedJob::request() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->running) {
      state_->waiting = true;
      return;
    }
    state_->running = true;
  }
  if (state_->launch([state = state_] { state->loop(); })) return;
  // Nothing runs: the next request tries again.
  std::lock_guard lock(state_->mutex);
  state_->running = false;
  state_->waiting = false;
}

bool CoalescedJob::detached_thread(std::function<void()> loop) {
  try {
    std::thread(std::move(loop)).detach();
    return true;
  } catch (const std::system_error& e) {
    log()->warn("reload check: no thread to run it on: {}", e.what());
    return false;
  }
}

}  // namespace base
