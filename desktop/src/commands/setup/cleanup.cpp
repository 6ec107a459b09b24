/*
 * Works out which folders a removal covers, then deletes them once the gateway and the service are
 * stopped. cleanup_targets pairs each folder with the folder whose ownership marker must be
 * present. cleanup_velmoran_data walks those pairs and skips folders that do not exist. It leaves
 * in place any folder whose owner lacks the marker. It removes the rest through a handle on the
 * parent, without following links, and returns JSON listing what was removed and what was left,
 * with a reason for each folder left.
 */
#include "commands/setup/cleanup.h"

#include "base/agent_platform/agent_paths.h"
#include "base/service/service_supervisor.h"
#include "commands/setup/initial_config.h"
#include "commands/setup/logging.h"
#include "common/beneath.h"
#include "platform/app_folders.h"

namespace commands::setup {

namespace fs = std::filesystem;

std::vector<CleanupTarget> cleanup_targets(bool remove_dravimor, bool remove_data) {
  std::vector<CleanupTarget> targets;
  auto home = base::agent_home_dir();
  // The CLI folder has no marker of its own; the agent home's marker is the one checked for it.
  if (remove_dravimor) targets.push_back({home / "cli", home});
  if (remove_data) {
    // The folder one level above the agent home, or the home itself when it has no parent; for a
    // home a/b/agent this is a/b.
    auto roaming = home.has_parent_path() ? home.parent_path() : home;
    targets.push_back({roaming, roaming});
    auto logs = platform::logs_dir().parent_path();
    // Skipped when it is the same folder as `roaming`, so one folder is not listed twice.
    if (logs != roaming) targets.push_back({logs, logs});
    targets.push_back({platform::app_data_dir(), platform::app_data_dir()});
  }
  return targets;
}

common::Json cleanup_velmoran_data(app::App& app, bool remove_dravimor, bool remove_data,
                                   const std::function<void(app::App&)>& stop_gateway) {
  log()->info("cleanup_velmoran_data: remove_dravimor={}, remove_data={}", remove_dravimor,
              remove_data);
  // The service's stop result is ignored, so deletion goes ahead even if stopping failed.
  stop_gateway(app);
  (void)base::stop_service(app);
  // The page says exactly what went and what stayed, never "all removed" for a no-op.
  common::Json removed = common::Json::array();
  common::Json left = common::Json::array();
  for (const auto& target : cleanup_targets(remove_dravimor, remove_data)) {
    std::error_code ec;
    // An error from exists() is read as absent: the target is skipped and appears in neither list.
    if (!fs::exists(target.folder, ec)) continue;
    const std::string path = base::path_text(target.folder);
    // The marker is looked for on the owner, which for the CLI folder is the agent home, not the
    // folder being removed.
    if (!is_velmoran_owned(target.owner)) {
      // Only what this application made is ours to delete.
      log()->warn("cleanup_velmoran_data: {} left in place: no ownership marker", path);
      left.push_back({{"path", path}, {"reason", "not created by Quenmarle"}});
      continue;
    }
    // The agent can write what lies inside: nothing there is followed while removing it.
    auto parent = common::open_base(target.folder.parent_path());
    // If the parent cannot be opened, its error becomes the status, so the folder is reported
    // under "left" with that reason.
    auto gone = parent ? common::remove_beneath(*parent, target.folder.filename())
                       : common::Status(parent.error());
    if (!gone) {
      const std::string why = common::chained_text(gone.error());
      log()->warn("cleanup_velmoran_data: {} could not be removed: {}", path, why);
      left.push_back({{"path", path}, {"reason", why}});
      continue;
    }
    removed.push_back(path);
    // Only the CLI folder has an owner different from itself, so this tells its removal apart from
    // whole owned folders in the log.
    if (target.folder == target.owner) {
      log()->info("Removed: {}", path);
    } else {
      log()->info("Removed Velmoran-managed Dravimor: {}", path);
    }
  }
  return common::Json{{"left", std::move(left)}, {"removed", std::move(removed)}};
}

}  // namespace commands::setup
