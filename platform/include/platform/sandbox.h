// Running a program (the agent's gateway) in a bubblewrap sandbox: the file system as it is,
// except folders covered by an empty read-only tmpfs and folders bound read-only; its own PID
// namespace, so it can neither see nor signal anything outside; no capabilities; network and
// environment shared.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

struct SandboxSpec {
  std::filesystem::path bwrap;  // the bubblewrap binary
  // Covered by an empty read-only tmpfs: nothing in them can be read, written, linked or
  // listed. They must exist (a mount point), so they are made when missing.
  std::vector<std::filesystem::path> hidden;
  // Bound read-only over themselves.
  std::vector<std::filesystem::path> read_only;
};

// The argv that runs `command` inside the sandbox (bubblewrap's options, "--", `command`).
// Paths are taken in their canonical form, so a link cannot lead around a cover.
std::vector<std::string> sandbox_argv(const SandboxSpec& spec,
                                      const std::vector<std::string>& command);

// The bubblewrap binary: "bwrap" on PATH, else /usr/bin/bwrap; empty when neither exists.
std::filesystem::path find_bwrap();

struct SandboxProbe {
  bool ok = false;
  std::string reason;  // why it cannot start, for the log and the failing check
};

// Whether bubblewrap starts here with the options sandbox_argv uses (a missing binary, user
// namespaces switched off and the like say no), by running `true` inside it.
SandboxProbe probe_sandbox(const std::filesystem::path& bwrap,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace platform
