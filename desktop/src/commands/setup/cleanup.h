// Removing what the application installed and stored, on the user's request.
#pragma once

#include <functional>

#include <filesystem>
#include <vector>

namespace app {
class App;
}

namespace commands::setup {

// The folders removed for each flag, in order. Each is removed only when it carries the
// ownership marker (the managed CLI folder: its agent home does).
struct CleanupTarget {
  std::filesystem::path folder;
  std::filesystem::path owner;  // the folder whose marker claims it
};
std::vector<CleanupTarget> cleanup_targets(bool remove_dravimor, bool remove_data);

// Stops the gateway (through `stop_gateway`, the supervision's) and the service, then
// deletes; always true.
bool cleanup_velmoran_data(app::App& app, bool remove_dravimor, bool remove_data,
                           const std::function<void(app::App&)>& stop_gateway);

}  // namespace commands::setup
