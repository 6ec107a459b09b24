// The browser tool: which browser the agent drives, and the engine its managed profile needs.
#pragma once

#include <filesystem>
#include <string>

#include "commands/channels/ports.h"
#include "common/json.h"
#include "common/result.h"

namespace channels {

// The Playwright release the engine is installed with; never "latest".
inline constexpr const char* kPlaywrightVersion = "1.49.1";

std::string get_browser_driver();
common::Result<std::string> set_browser_driver(bool use_existing_session);

// The fixed folder "playwright-<version>" of the data folder.
std::filesystem::path playwright_installer_dir();
// The pinned Playwright CLI: QUENMARLE_PLAYWRIGHT_CLI when set (tests), else its script in
// the installer's folder.
std::filesystem::path playwright_cli_path();

// {status, message}; emits "browser-setup-status" while it installs. Installer and engine go
// into fresh folders that replace the old ones only when complete. Both runs are in the
// sandbox, each writing only its fresh folder; where none starts, "agent not contained" and
// why, and nothing runs.
common::Result<common::Json> ensure_playwright_installed(const Ports& ports);

}  // namespace channels
