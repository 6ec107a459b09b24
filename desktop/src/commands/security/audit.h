// The ten-check security audit. It reads and probes; it changes nothing.
#pragma once

#include <functional>

#include "common/json.h"

namespace app {
class App;
}

namespace commands::security {

// SecurityAuditReport {checks, mode, overall_ok, pass_count, timestamp, total_count}; never
// fails. The agent CLI's output is shown as "setup-log" events under "security-audit".
// `version_report` gives the version consistency report (the setup subsystem's).
common::Json run_security_audit(app::App& app, const std::function<common::Json()>& version_report);

}  // namespace commands::security
