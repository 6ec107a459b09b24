#include "base/supervision/gateway_reload.h"

#include <signal.h>

#include "base/supervision/gateway_sandbox.h"
#include "base/supervision/gateway_state.h"
#include "platform/sandbox.h"

namespace base {

common::Status signal_gateway_reload() {
  // The sandboxed child is the sandbox itself: the gateway is the command inside it.
  const bool sandboxed = agent_containment().sandboxed;
  const bool sent = act_on_gateway_child([sandboxed](pid_t pid) {
    if (sandboxed) return platform::signal_sandboxed_command(pid, SIGUSR1);
    return ::kill(pid, SIGUSR1) == 0;
  });
  if (!sent) return common::Error{"No gateway started by Quenmarle is running."};
  return {};
}

}  // namespace base
