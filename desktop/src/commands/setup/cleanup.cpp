#include "commands/setup/cleanup.h"

#include "base/agent_platform/agent_paths.h"
#include "base/service/service_supervisor.h"
#include "commands/setup/initial_config.h"
#include "commands/setup/logging.h"
#include "platform/app_folders.h"

namespace commands::setup {

namespace fs = std::filesystem;

std::vector<CleanupTarget> cleanup_targets(bool remove_dravimor, bool remove_data) {
  std::vector<CleanupTarget> targets;
  auto home = base::agent_home_dir();
  if (remove_dravimor) targets.push_back({home / "cli", home});
  if (remove_data) {
    auto roaming = home.has_parent_path() ? home.parent_path() : home;
    targets.push_back({roaming, roaming});
    auto logs = platform::logs_dir().parent_path();
    if (logs != roaming) targets.push_back({logs, logs});
    targets.push_back({platform::app_data_dir(), platform::app_data_dir()});
  }
  return targets;
}

bool cleanup_velmoran_data(app::App& app, bool remove_dravimor, bool remove_data,
                           const std::function<void(app::App&)>& stop_gateway) {
  log()->info("cleanup_velmoran_data: remove_dravimor={}, remove_data={}", remove_dravimor,
              remove_data);
  stop_gateway(app);
  (void)base::stop_service(app);
  for (const auto& target : cleanup_targets(remove_dravimor, remove_data)) {
    std::error_code ec;
    if (!fs::exists(target.folder, ec)) continue;
    if (!is_velmoran_owned(target.owner)) {
      // Only what this application made is ours to delete.
      log()->warn("cleanup_velmoran_data: {} left in place: no ownership marker",
                  base::path_text(target.folder));
      continue;
    }
    fs::remove_all(target.folder, ec);
    if (ec) continue;
    if (target.folder == target.owner) {
      log()->info("Removed: {}", base::path_text(target.folder));
    } else {
      log()->info("Removed Velmoran-managed Dravimor: {}", base::path_text(target.folder));
    }
  }
  return true;
}

}  // namespace commands::setup
