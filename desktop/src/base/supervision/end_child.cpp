#include "base/supervision/end_child.h"

#include <signal.h>

#include "platform/sandbox.h"

namespace base {

void end_child(platform::ChildProcess& child, ChildKind kind, Millis grace) {
  if (child.pid() <= 0 || child.try_wait()) return;
  // A sandbox whose command has not started yet has nothing to end cleanly, and bubblewrap's
  // init would outlive a TERM to bubblewrap.
  const bool asked = kind == ChildKind::Sandbox
                         ? platform::signal_sandboxed_command(child.pid(), SIGTERM)
                         : (child.signal(SIGTERM), true);
  const auto real = std::chrono::duration_cast<Millis>(
      std::chrono::duration<double, std::milli>(static_cast<double>(grace.count()) * time_scale()));
  if (asked && child.wait_for(real)) return;
  // Killed while it sets up, bubblewrap can leave its sandbox's init running on its own.
  if (kind == ChildKind::Sandbox) {
    child.kill_with_children();
  } else {
    child.kill();
  }
  child.wait();
}

}  // namespace base
