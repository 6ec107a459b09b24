// Changing the installed agent platform's version: scheduled by a command, installed at the
// next start (or retried on request), with the configuration protected around the install.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace app {
class App;
}

namespace commands::setup {

std::filesystem::path pending_update_path();

// Schedules `target` (the pin when none is given); only exact versions are accepted.
common::Result<std::string> update_dravimor(const app::App& app,
                                            const std::optional<std::string>& target);

// Installs a scheduled update, unless the user deferred updates. True only when one was
// installed. `app` may be null (no events then).
bool apply_pending_dravimor_update(const app::App* app);

// Installs again the version recorded in update-status.json.
common::Result<bool> retry_pending_update(app::App& app);

common::Json get_dravimor_update_status();
common::Result<std::string> check_dravimor_version();

}  // namespace commands::setup
