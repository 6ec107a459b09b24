// Running a program (the agent's gateway, its CLI, npm) in a bubblewrap sandbox: the file
// system read-only except the folders bound writable, folders covered by an empty read-only
// tmpfs, a private /tmp, its own PID namespace, no capabilities, a seccomp filter; network and
// the given environment shared.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace platform {

// A folder bound at a place inside a covered folder (the cover's tmpfs gets its mount point
// before it turns read-only), so no rename inside the sandbox can move it.
struct InnerMount {
  std::filesystem::path source;
  std::filesystem::path destination;
  bool writable = false;
};

enum class Access { ReadOnly, Writable };

// A folder bound over itself.
struct Bind {
  std::filesystem::path folder;
  Access access = Access::ReadOnly;
};

struct SandboxSpec {
  std::filesystem::path bwrap;  // the bubblewrap binary
  // Bound over themselves in this order, on the read-only root and a private /tmp: a folder
  // before the ones inside it. A folder that does not exist is left out.
  std::vector<Bind> binds;
  // Bound in place of their destinations (which must exist) after the binds: a folder of the
  // agent's over one of the user's.
  std::vector<InnerMount> bound_over;
  // Covered by an empty read-only tmpfs: nothing in them can be read, written, linked or
  // listed. They must exist (a mount point), so they are made when missing.
  std::vector<std::filesystem::path> hidden;
  // Bound at destinations inside the hidden folders.
  std::vector<InnerMount> inner_mounts;
  // Files covered by the empty null device (an X authority file).
  std::vector<std::filesystem::path> hidden_files;
  // The descriptor number the child gets the seccomp program as (SpawnOptions::pass_fds).
  std::optional<int> seccomp_fd;
  // Preloaded into the command (set inside only, never for bubblewrap itself): the library that
  // keeps its memory, descriptors and environment under /proc from what it starts.
  std::filesystem::path nodump_library;
  // With the library: the descriptor number the child gets the app's output pipe as (while
  // bubblewrap's own 1 and 2 are the null device); the library moves it onto the command's 1
  // and 2, so bubblewrap's first process, which the agent can open, never holds it.
  std::optional<int> output_fd;
};

// The variable that tells the library which descriptor to move.
inline constexpr const char* kOutputFdVariable = "QUENMARLE_OUTPUT_FD";

// The file name of that library.
inline constexpr const char* kNodumpLibraryName = "libqm_nodump.so";

// The argv that runs `command` inside the sandbox (bubblewrap's options, "--", `command`).
// Paths are taken in their canonical form, so a link cannot lead around a cover.
std::vector<std::string> sandbox_argv(const SandboxSpec& spec,
                                      const std::vector<std::string>& command);

// The system folders bubblewrap is taken from, in this order.
const std::vector<std::filesystem::path>& bwrap_system_folders();

// Why `binary` may not be trusted to build the sandbox (outside the system folders, not
// owned by root, writable by others than root, a folder on its way likewise); nothing when
// it may.
std::optional<std::string> untrusted_bwrap_reason(const std::filesystem::path& binary);

// The bubblewrap binary from the system folders (never from PATH: a user folder on it could
// hold a fake); empty when none is there.
std::filesystem::path find_bwrap();

struct SandboxProbe {
  bool ok = false;
  std::string reason;  // why it cannot start, for the log and the failing check
};

// Whether bubblewrap starts here with the options sandbox_argv uses (a missing or untrusted
// binary, user namespaces switched off and the like say no), by running `true` inside it.
SandboxProbe probe_sandbox(const std::filesystem::path& bwrap,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The library beside the running program (where an install ships it), else the build's own;
// empty when neither is there.
std::filesystem::path find_nodump_library();

// Whether `library`, preloaded into a command in the sandbox, keeps that command's /proc files
// from what it starts (its child cannot read its environment); why not, when not.
SandboxProbe probe_nodump(const std::filesystem::path& bwrap, const std::filesystem::path& library,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A sealed memory file holding the seccomp program every sandbox gets; these fail with EPERM:
// ptrace and process_vm_readv/writev (the agent shares a PID namespace with the gateway that
// hosts the plugin), a Unix socket and a Unix datagram pair (the network namespace is shared,
// so abstract sockets and sockets on a path outside would answer; stream pairs stay), and
// io_uring (which would make sockets past the filter).
common::Result<common::UniqueFd> seccomp_program();

// Sends `signal` to the command a sandbox runs, given the pid of the sandbox as we started it:
// the first child of the sandbox's own init (pid 2 inside). False when it is not found.
bool signal_sandboxed_command(pid_t sandbox_pid, int signal);

}  // namespace platform
