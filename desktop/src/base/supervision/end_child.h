// The one way a child of the app is ended: at its time limit, at a stop, at quit.
#pragma once

#include "base/supervision/supervision_clock.h"
#include "platform/process.h"

namespace base {

// How long a child has to end by itself after SIGTERM.
inline constexpr Millis kEndGrace{2000};

// A TERM to bubblewrap could leave its sandbox running: a sandbox's TERM goes to its command,
// and its KILL reaches the init of its PID namespace too.
enum class ChildKind { Plain, Sandbox };

// SIGTERM (to the child's process group, or to the command a sandbox runs), `grace` of
// supervision time to end, then SIGKILL. Always reaped when it returns.
void end_child(platform::ChildProcess& child, ChildKind kind = ChildKind::Plain,
               Millis grace = kEndGrace);

}  // namespace base
