// The gateway's output pipe reaches the command alone: bubblewrap's first process (pid 1 inside,
// which stays for the sandbox's life and which the agent can open under /proc) keeps only the
// null device as its 1 and 2.
#pragma once

#include <chrono>
#include <filesystem>

#include "platform/sandbox.h"

namespace base {

// Proves it from inside a sandbox laid out as the gateway's: the first process's 1 and 2 are
// the null device, and no descriptor a process there can open is the app's pipe (by inode).
platform::SandboxProbe probe_output_handover(
    const std::filesystem::path& bwrap, const std::filesystem::path& library,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace base
