// The gateway, and so everything its agent runs, starts inside the bubblewrap sandbox: it can
// neither see the service's and the app's data folders nor see or signal their processes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace base {

struct Containment {
  bool contained = false;
  std::string reason;  // why not, when not
};

// The gateway's argv inside the sandbox when bubblewrap starts here; else `argv` as it is,
// with the reason logged. The outcome is kept for the checks that report it.
std::vector<std::string> contained_gateway_argv(const std::vector<std::string>& argv,
                                                const std::filesystem::path& plugin_dir);

// Whether the agent is contained: while our gateway runs, the outcome of its start; else
// whether the sandbox can start here now.
Containment agent_containment();

// The failing check's text.
inline constexpr const char* kNotContained = "agent not contained";

}  // namespace base
