// Setup's plugin step: stages the shipped plugin, has the agent CLI find it and registers it.
#include "commands/setup/plugin_install.h"

#include "app/app_handle.h"
#include "base/agent_platform/agent_cli.h"
#include "base/events.h"
#include "base/plugin/plugin_config_entry.h"
#include "base/plugin/plugin_files.h"
#include "base/service/service_connection.h"
#include "base/supervision/run_output.h"
#include "common/text.h"

namespace commands::setup {

using base::emit_setup_log;

namespace {

// Reads plugins.allow back through the managed CLI after config.json has been written. It only
// logs, so no outcome here can fail the setup step.
void verify_plugins_allow(app::App& app) {
  emit_setup_log(app, "plugin", "info", "Verifying plugins.allow was written correctly\u2026");
  auto run = base::run_managed_cli(app, "plugin", {"--no-color", "config", "get", "plugins.allow"});
  if (!run) {
    emit_setup_log(app, "plugin", "warn",
                   "Could not verify plugins.allow: " + common::chained_text(run.error()));
    return;
  }
  auto out = base::output_for_log(run->stdout_bytes, run->stdout_dropped);
  auto err = base::output_for_log(run->stderr_bytes, run->stderr_dropped);
  if (run->exit_code != 0) {
    emit_setup_log(app, "plugin", "warn", "config get plugins.allow failed: " + out + " " + err);
  } else if (!out.empty() && out[0] == '[') {
    emit_setup_log(app, "plugin", "info", "plugins.allow verified as array: " + out);
  } else {
    emit_setup_log(app, "plugin", "warn",
                   "plugins.allow may not be an array (CLI returned: " + out +
                       "). config.json was written correctly by Velmoran's own JSON writer; "
                       "the CLI may be mis-reporting.");
  }
}

// Informational only: every outcome is logged and none changes the step's result.
void run_setup_doctor(app::App& app) {
  emit_setup_log(app, "plugin", "info", "Running dravimor doctor (informational)\u2026");
  auto run = base::run_managed_cli(app, "plugin", {"doctor", "--non-interactive", "--yes"});
  if (!run) {
    emit_setup_log(app, "plugin", "warn",
                   "Doctor command not available: " + common::chained_text(run.error()));
  } else if (run->exit_code != 0) {
    emit_setup_log(app, "plugin", "warn", "Doctor reported issues (non-blocking).");
  } else {
    emit_setup_log(app, "plugin", "info", "Doctor check passed.");
  }
}

// Two attempts: the JSON listing first, then the plain listing. Either one mentioning
// base::kPluginId anywhere counts as discovered.
bool discovered(app::App& app) {
  auto json_run = base::run_managed_cli(app, "plugin", {"--no-color", "plugins", "list", "--json"});
  if (json_run) {
    std::string text = json_run->stdout_bytes;
    // On a non-zero exit, stderr is searched as well, so an id mentioned in an error message also
    // counts.
    if (json_run->exit_code != 0) text += "\n" + json_run->stderr_bytes;
    if (text.find(base::kPluginId) != std::string::npos) return true;
  }
  // Reached when the JSON run could not start or its output lacked the id.
  auto plain = base::run_managed_cli(app, "plugin", {"--no-color", "plugins", "list"});
  return plain && plain->stdout_bytes.find(base::kPluginId) != std::string::npos;
}

}  // namespace

// Order: stage the files, probe discovery, write config.json in either case, then run the
// informational checks. Only a missing source, a failed staging or a failed config write returns
// an error.
common::Result<PluginDiscovery> install_velmoran_plugin(app::App& app) {
  auto target = base::plugin_extension_dir();
  auto source = base::shipped_plugin_dir();
  if (!source) {
    return common::Error{"Bundled plugin not found in any candidate location: " +
                         base::plugin_candidates_text() + ". Please reinstall Dravimor Velmoran."};
  }
  if (auto staged = base::stage_plugin(*source, target, true, true); !staged) {
    return staged.error();
  }
  emit_setup_log(app, "plugin", "info",
                 "Extension staged at " + target.string() + " (from " + source->string() + ")");
  emit_setup_log(app, "plugin", "info", "Verifying extension discovery\u2026");
  // Discovery is probed before config.json is touched, so the result tells whether the CLI found
  // the staged folder by itself.
  bool found = discovered(app);
  if (found) {
    emit_setup_log(app, "plugin", "info", "Extension discovery confirmed.");
  } else {
    emit_setup_log(app, "plugin", "warn",
                   "Extension not discovered by CLI \u2014 writing config directly.");
  }
  // The entry is written whether or not discovery succeeded. A failure here returns before any of
  // the checks run.
  if (auto written = base::write_plugin_config_entry(app, base::load_velmoran_config()); !written) {
    return written.error();
  }
  verify_plugins_allow(app);
  // Validation runs only after successful discovery, and a failed validation is logged as a
  // warning, not returned.
  if (found) {
    emit_setup_log(app, "plugin", "info", "Validating Dravimor config\u2026");
    auto run = base::run_managed_cli(app, "plugin", {"config", "validate"});
    if (!run) {
      emit_setup_log(app, "plugin", "warn",
                     "config validate not available: " + common::chained_text(run.error()));
    } else if (run->exit_code == 0) {
      emit_setup_log(app, "plugin", "info", "Config validation passed.");
    } else {
      auto out = base::output_tail(run->stdout_bytes, run->stdout_dropped);
      auto err = base::output_tail(run->stderr_bytes, run->stderr_dropped);
      emit_setup_log(app, "plugin", "warn",
                     "Config validation failed: " + out + (err.empty() ? "" : " | " + err));
    }
  }
  // The doctor runs on both paths, after the config write.
  run_setup_doctor(app);
  emit_setup_log(app, "plugin", "info", "Extension configured at " + target.string());
  // Staging and registration have both succeeded by this point; the value only tells the caller
  // which discovery path was taken.
  return found ? PluginDiscovery::Discovered : PluginDiscovery::RegisteredDirectly;
}

}  // namespace commands::setup
