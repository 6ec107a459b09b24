/*
 * Looks for traces of an agent platform installation other than the managed one. It checks for CLI
 * binaries on PATH outside the managed CLI folder, the gateway's user unit, a listener on the
 * gateway port, and profile state folders that carry no ownership marker. detect_existing_dravimor
 * fills an ExistingInstallReport, and `found` is set when any of the four checks hits. to_json
 * turns the report into JSON, with a null port_conflict when nothing listens.
 */
#include "commands/setup/existing_install.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "base/agent_platform/agent_paths.h"
#include "base/ports/gateway_probes.h"
#include "commands/setup/initial_config.h"
#include "platform/agent_autostart.h"
#include "platform/known_folders.h"
#include "platform/path_search.h"

namespace commands::setup {

namespace fs = std::filesystem;
using common::Json;

namespace {

// Lower-cases ASCII letters only and turns backslashes into slashes, so "C:\Users\A" becomes
// "c:/users/a"; other bytes pass through unchanged.
std::string lower_slashed(std::string text) {
  for (auto& c : text) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Every "dravimor" on PATH, as the shell's own search would list them.
std::vector<std::string> cli_on_path() {
  std::vector<std::string> found;
  // Order follows find_all_on_path, as the shell's search would list them.
  for (const auto& candidate : platform::find_all_on_path("dravimor")) {
    found.push_back(base::path_text(candidate));
  }
  return found;
}

// The agent platform's own user unit for its gateway, what stands in for its scheduled task.
bool gateway_task_present() {
  return platform::user_unit_present("dravimor-gateway.service");
}

}  // namespace

Json to_json(const ExistingInstallReport& report) {
  // port_conflict is written as null when no listener was found.
  return Json{{"found", report.found},
              {"binary_paths", report.binary_paths},
              {"scheduled_task_found", report.scheduled_task_found},
              {"port_conflict",
               report.port_conflict ? base::to_json(*report.port_conflict) : Json(nullptr)},
              {"state_dirs", report.state_dirs}};
}

ExistingInstallReport detect_existing_dravimor() {
  ExistingInstallReport report;
  auto managed = lower_slashed(base::path_text(base::agent_home_dir() / "cli"));
  for (const auto& line : cli_on_path()) {
    // rfind(managed, 0) == 0 is a prefix test: binaries under the managed CLI folder are not
    // reported; every other path is kept as originally written.
    if (lower_slashed(line).rfind(managed, 0) != 0) report.binary_paths.push_back(line);
  }
  report.scheduled_task_found = gateway_task_present();
  report.port_conflict = base::find_port_listeners(base::gateway_port());
  // If the known folders cannot be read, the state-folder check is skipped and adds nothing.
  if (auto folders = platform::known_folders()) {
    for (const char* name : {".dravimor", ".dravimor-dev"}) {
      auto dir = folders->profile / name;
      std::error_code ec;
      // Folders that already carry the marker, such as those complete() marks after setup, are not
      // reported.
      if (fs::exists(dir, ec) && !is_velmoran_owned(dir)) {
        report.state_dirs.push_back(base::path_text(dir));
      }
    }
  }
  // True when any one check found something.
  report.found = !report.binary_paths.empty() || report.scheduled_task_found ||
                 report.port_conflict.has_value() || !report.state_dirs.empty();
  return report;
}

}  // namespace commands::setup
