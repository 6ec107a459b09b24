// First-run setup: from a machine with Node.js to a guarded installation in one pass, with
// its progress as "setup-step" and "setup-log" events.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace app {
class App;
}

namespace commands::setup {

// Seeds the default permission rules in the policy service (and the workspace's default
// files); fails with a text when they could not be written.
using ApplyFreshInstallDefaults = std::function<common::Result<common::Json>(app::App&)>;

// The ids among `ids` that the policy service does not hold; an error when its rule list
// cannot be read. Rules count as written only once the service lists them.
common::Result<std::vector<std::string>> rules_missing_from_service(
    const std::vector<std::string>& ids);

// What the rules subsystem did when it applied the defaults: its answer, and the ids of the
// default rules it sent.
struct AppliedDefaultRules {
  common::Json answer;
  std::vector<std::string> ids;
};
using ApplyDefaultRules = std::function<common::Result<AppliedDefaultRules>()>;

// The binding the application uses: `apply` (the rules subsystem's, from the composition
// root), then a check that the service holds every rule it sent.
ApplyFreshInstallDefaults fresh_install_defaults(ApplyDefaultRules apply);

// Runs one child for a setup step within `timeout` and shows its redacted output under
// `step`. Fails with "running `<program>`" or "`<program>` exited with code <code>".
common::Status run_setup_command(const app::App& app, const std::string& step,
                                 const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& env = {},
                                 std::chrono::milliseconds timeout = std::chrono::minutes(10));

// The steps node, envscan, dravimor, configure, plugin, service and gateway (the default
// rules), then the records. "setup_complete" is written only when every step succeeded,
// the service answered and the default rules were written. A second call while one runs is
// refused.
common::Status run_setup(app::App& app,
                         const ApplyFreshInstallDefaults& apply_fresh_install_defaults);

}  // namespace commands::setup
