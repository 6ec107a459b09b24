/*
 * Reports which parts of the installation exist or run, and keeps the licence acceptance as a
 * small file holding the accepted version. get_setup_status and managed_install_health only read:
 * they probe node, the managed CLI and its version, the staged plugin's files, the service, the
 * gateway and the marker files in the application data folder. Accepting writes the current
 * version, and every check compares the file with it.
 */
#include "commands/setup/setup_status.h"

#include "base/agent_platform/agent_cli.h"
#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/json_file.h"
#include "base/plugin/enforcement.h"
#include "base/plugin/plugin_files.h"
#include "base/ports/gateway_probes.h"
#include "base/service/service_supervisor.h"
#include "commands/setup/node_discovery.h"
#include "common/fs.h"
#include "common/text.h"
#include "platform/app_folders.h"

namespace commands::setup {

namespace fs = std::filesystem;
using common::Json;

namespace {

bool present(const fs::path& p) {
  std::error_code ec;
  // An error while checking counts as absent, because exists with an error code returns false in
  // that case.
  return fs::exists(p, ec);
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

fs::path setup_complete_path() {
  return platform::app_data_dir() / "setup_complete";
}

fs::path eula_accepted_path() {
  return platform::app_data_dir() / "eula_accepted";
}

bool eula_accepted() {
  auto text = common::read_file(eula_accepted_path());
  // The file must be valid UTF-8 and, once trimmed, equal kEulaVersion exactly. "1.0\n" passes,
  // but a file holding any other version means the agreement must be accepted again.
  return text && common::is_valid_utf8(*text) && common::trim_unicode_space(*text) == kEulaVersion;
}

Json get_setup_status() {
  // Only a look: changing the process environment from a worker thread races every getenv.
  bool node = node_version();
  bool dravimor = base::managed_dravimor_cmd().has_value();
  std::optional<std::string> version;
  // The version is asked for only when the managed CLI is found; otherwise it is reported as null.
  if (dravimor) version = base::dravimor_cli_version();
  auto ext = base::plugin_extension_dir();
  bool plugin = present(ext / "dist" / "index.js") && present(ext / "dravimor.plugin.json");
  bool service = base::service_running();
  bool gateway_up = base::gateway_health_ok();
  bool complete_file = present(setup_complete_path());
  // Setup counts as complete only with the marker file plus node, the CLI and both plugin files;
  // the service and gateway states are reported but are not required.
  return Json{{"first_run", !complete_file},
              {"node_installed", node},
              {"dravimor_installed", dravimor},
              {"dravimor_version", optional_text(version)},
              {"plugin_installed", plugin},
              {"service_reachable", service},
              {"gateway_reachable", gateway_up},
              {"setup_complete", complete_file && node && dravimor && plugin},
              {"eula_accepted", eula_accepted()}};
}

bool accept_eula() {
  std::error_code ec;
  fs::create_directories(platform::app_data_dir(), ec);
  return static_cast<bool>(common::write_file_atomic(eula_accepted_path(), kEulaVersion));
}

Json get_eula_status() {
  return Json{{"accepted", eula_accepted()}, {"version", kEulaVersion}};
}

Json managed_install_health() {
  bool binary = base::managed_dravimor_cmd().has_value();
  auto version = base::dravimor_cli_version();
  bool active = base::verify_velmoran_loaded().active;
  return Json{{"binary_exists", binary},
              {"healthy", binary && version && active},
              {"installed_version", optional_text(version)},
              {"plugin_active", active}};
}

}  // namespace commands::setup
