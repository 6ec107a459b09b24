/*
 * Builds every path of the managed agent installation from one home folder under the roaming
 * application-data folder, working it out again on each call. managed_dravimor_cmd checks two of
 * those paths on disk, and returns the CLI launcher only when both the launcher and the package's
 * entry module exist.
 */
#include "base/agent_platform/agent_paths.h"

#include <system_error>

#include "base/logging.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/known_folders.h"

namespace base {

namespace {

// When the known folders cannot be obtained, the platform's fallback root is used, so a path is
// always returned.
std::filesystem::path roaming_base() {
  if (auto folders = platform::known_folders()) return folders->roaming_app_data;
  return platform::fallback_root();
}

bool present(const std::filesystem::path& path) {
  // Checking with an error_code keeps this from throwing: an error during the check counts as
  // absent.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

std::filesystem::path agent_home_dir() {
  return roaming_base() / "DravimorVelmoran" / "dravimor";
}

std::filesystem::path agent_state_dir() {
  return agent_home_dir() / "state";
}

std::filesystem::path agent_config_path() {
  return agent_home_dir() / "config.json";
}

std::string path_text(const std::filesystem::path& path) {
  return common::lossy_utf8(path.string());
}

std::string agent_home_string() {
  return path_text(agent_home_dir());
}

std::filesystem::path cli_shim_path() {
  return agent_home_dir() / "cli" / "node_modules" / ".bin" / "dravimor";
}

std::filesystem::path cli_entry_module_path() {
  return agent_home_dir() / "cli" / "node_modules" / "dravimor" / "dravimor.mjs";
}

std::optional<std::filesystem::path> managed_dravimor_cmd() {
  auto shim = cli_shim_path();
  if (!present(shim)) return std::nullopt;
  // A launcher without its entry module counts as a broken install, so callers get nothing rather
  // than a launcher that cannot run.
  if (present(cli_entry_module_path())) return shim;
  log()->info(
      "managed_dravimor_cmd: shim exists but dravimor.mjs missing \u2014 treating as not "
      "installed");
  return std::nullopt;
}

}  // namespace base
