// The gateway, and so everything its agent runs, starts inside the bubblewrap sandbox, and so
// does every program the app runs for the agent platform (its CLI, npm): none of them can see
// the service's and the app's data folders, see or signal their processes, reach the user's
// session, or write what the app, the plugin or the next login will run or trust.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/supervision/containment_check.h"
#include "base/supervision/sandbox_layout.h"
#include "base/supervision/writable_folders.h"
#include "common/unique_fd.h"

namespace base {

// A command ready to spawn: inside the sandbox when bubblewrap starts here, else as it is. In
// the sandbox it is made non-dumpable (its /proc files closed to what it starts); where that
// cannot be done it is still sandboxed, but not contained. Only the one runner
// (sandboxed_run.h) spawns it.
struct SandboxedCommand {
  std::vector<std::string> argv;
  Containment containment;
  common::UniqueFd seccomp;  // the seccomp program, to pass as descriptor 3
  // Where the output pipe goes (passed after the seccomp program) when the library hands it to
  // the command alone; nothing: bubblewrap's own 1 and 2 carry the output.
  std::optional<int> output_fd;
};

// How the output of a kept run leaves the sandbox.
enum class OutputWay { BubblewrapStdio, HandedToCommand };

// The agent's own caches (outside its state folder, which the repairs clear), seen at ~/.cache
// and ~/.npm inside its sandbox.
std::filesystem::path agent_cache_dir();

// The npm cache of the app's own npm runs, in its data folder (never ~/.npm, nor the agent's
// cache, which the agent writes).
std::filesystem::path app_npm_cache_dir();

// What the service's rules let the agent write now (asked at each gateway start).
WritableRules rules_writable_now();

// The gateway's command inside its sandbox, writable as `writable` says (with full agent mode
// counted as writes everywhere); the outcome and the set are kept for the checks and for
// noticing a change of the set. The containment is checked again for each start.
SandboxedCommand contained_gateway(const std::vector<std::string>& argv,
                                   const WritableRules& writable,
                                   OutputWay output = OutputWay::HandedToCommand);

// The agent platform's CLI or npm inside its sandbox (the guard's folders covered too); npm
// writes only into `install_folder` and the app's npm cache. Takes the kept check
// (cached_containment).
SandboxedCommand contained_agent_tool(SandboxRole role, const std::vector<std::string>& argv,
                                      const std::filesystem::path& install_folder = {},
                                      OutputWay output = OutputWay::BubblewrapStdio);

// What the running gateway was started with; nothing when no gateway of ours runs.
std::optional<WritableRules> gateway_writable_rules();

// Whether the agent is contained: while our gateway runs, the outcome of its start; else the
// kept check (cached_containment).
Containment agent_containment();

// The failing check's text.
inline constexpr const char* kNotContained = "agent not contained";

}  // namespace base
