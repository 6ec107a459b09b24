// The one way the app starts a program of the agent platform, all of which the agent may have
// changed (the gateway, every CLI call, npm installing or updating the CLI, the browser
// engine's installer, the WhatsApp login): in the sandbox of its role where bubblewrap starts,
// with the one child environment, its output capped, and one time limit at which end_child
// ends it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/child_env.h"
#include "base/supervision/containment_check.h"
#include "base/supervision/sandbox_role.h"
#include "base/supervision/writable_folders.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace base {

// A kept run's limit when it runs until it is ended (the gateway).
inline constexpr std::chrono::milliseconds kUntilEnded{0};

struct SandboxedRun {
  SandboxRole role = SandboxRole::Cli;
  std::vector<std::string> argv;         // the program first; never a shell line
  EnvVars env;                           // added to the one child environment (child_env.h)
  std::filesystem::path cwd;             // its working folder; empty: the app's
  std::filesystem::path install_folder;  // npm's one writable folder
  WritableRules writable;                // the gateway's, as the rules allow now
  // The one time limit, from the start; a run to completion needs one.
  std::chrono::milliseconds limit = std::chrono::seconds(60);
  // Refused ("agent not contained" and why) where the sandbox cannot contain it.
  bool only_contained = false;
};

struct RunResult {
  int exit_code = -1;        // 128 + signal when it was ended
  std::string stdout_bytes;  // up to the cap (platform::kCaptureCap)
  std::string stderr_bytes;
  bool timed_out = false;            // ended at its time limit, with everything it started
  std::uint64_t stdout_dropped = 0;  // bytes past the cap, counted and dropped
  std::uint64_t stderr_dropped = 0;
  bool cut() const { return stdout_dropped > 0 || stderr_dropped > 0; }
};

// Sees what the outputs kept so far whenever that grew (a line to act on before the end).
using RunWatch = std::function<void(std::string_view out, std::string_view err)>;

// Starts the program and waits for it within its limit. Fails only when it cannot start or
// is refused; ended at its limit, it comes back with `timed_out`.
common::Result<RunResult> run_to_completion(const SandboxedRun& run, const RunWatch& watch = {});

// A program started and kept (the gateway, the WhatsApp login), owned until it is ended: at its
// limit, by end(), or when the handle goes.
class KeptChild {
 public:
  KeptChild(KeptChild&&) noexcept;
  KeptChild& operator=(KeptChild&&) noexcept;
  KeptChild(const KeptChild&) = delete;
  KeptChild& operator=(const KeptChild&) = delete;
  ~KeptChild();

  // As we started it: the sandbox, where there is one (its PID namespace has its own).
  pid_t pid() const { return pid_; }
  const Containment& containment() const;
  // Its exit code once it has ended.
  std::optional<int> try_wait();
  // Whether its time limit ended it.
  bool ended_at_limit() const;
  // end_child, once.
  void end();

  // Its output pipe (stdout and stderr in write order), for the caller's reader; empty after
  // the first call.
  common::UniqueFd take_output();

 private:
  friend common::Result<KeptChild> start_kept(const SandboxedRun& run);
  struct State;
  KeptChild(std::unique_ptr<State> state, pid_t pid);
  void watch_limit(std::chrono::milliseconds limit);

  std::unique_ptr<State> state_;
  pid_t pid_ = -1;
  std::jthread limit_watch_;  // after state_: stopped and joined before it goes
};

// Starts the program and keeps it.
common::Result<KeptChild> start_kept(const SandboxedRun& run);

}  // namespace base
