#include "base/supervision/gateway_reload.h"

#include <signal.h>

#include "base/supervision/gateway_sandbox.h"
#include "base/supervision/gateway_state.h"
#include "platform/sandbox.h"

namespace base {

common::Status signal_gateway_reload() {
  // The contained child is the sandbox itself: the gateway is the command inside it.
  const bool contained = agent_containment().contained;
  const bool sent = act_on_gateway_child([contained](pid_t pid) {
    if (contained) return platform::signal_sandboxed_command(pid, SIGUSR1);
    return ::kill(pid, SIGUSR1) == 0;
  });
  if (!sent) return common::Error{"No gateway started by Quenmarle is running."};
  return {};
}

}  // namespace base
