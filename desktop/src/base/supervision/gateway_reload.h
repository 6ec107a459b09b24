// Asking our own gateway to re-read its config and plugins without a new process.
#pragma once

#include "common/result.h"

namespace base {

// SIGUSR1 to the gateway the app started (inside its sandbox when it runs in one), never to a
// pid read from the agent's files. Fails when no gateway of ours runs.
common::Status signal_gateway_reload();

}  // namespace base
