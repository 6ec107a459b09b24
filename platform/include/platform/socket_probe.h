// Whether the sandbox keeps Unix sockets outside it out of reach, proven from inside.
#pragma once

#include <chrono>
#include <filesystem>

#include "platform/sandbox.h"

namespace platform {

// The file name of the program that tries them from inside.
inline constexpr const char* kSocketProbeName = "qm-socket-probe";

// The program beside the running one (where an install ships it), else the build's own; empty
// when neither is there.
std::filesystem::path find_socket_probe();

// Listens outside on abstract sockets of fresh random names (a stream and a datagram one) and
// runs `probe` in the sandbox with its seccomp program: passes only when the probe ran, saw
// every way refused, and nothing arrived. Why not, when not.
SandboxProbe probe_unix_sockets(const std::filesystem::path& bwrap,
                                const std::filesystem::path& probe,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace platform
