/*
 * Switches advanced mode on and off. The marker file records the choice, and the dravimor-velmoran
 * plugin entry in the agent config is disabled when the mode goes on and enabled when it goes off.
 * The caller's hooks then tell the service its mode and restart the gateway. Only the return to
 * protected mode waits through settle and asks verify_enforcement; the result is logged and never
 * fails the call.
 */
#include "base/agent_platform/advanced_mode.h"

#include <system_error>

#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/json_file.h"
#include "base/logging.h"
#include "common/fs.h"
#include "platform/app_folders.h"

namespace base {

namespace fs = std::filesystem;

namespace {

// Sets plugins.entries.dravimor-velmoran.enabled; a file that cannot be read or parsed is
// left byte for byte as it is.
void switch_plugin_entry(bool enabled) {
  auto updated = update_agent_config([&](JsonFile& file) -> common::Result<ConfigWrite> {
    // Keep writes nothing back, so a config that cannot be read or parsed stays untouched.
    if (file.state != ReadState::Ok) return ConfigWrite::Keep;
    if (Json* plugins = find_member(file.doc, "plugins")) {
      if (Json* entries = find_member(*plugins, "entries")) {
        if (Json* entry = find_member(*entries, "dravimor-velmoran"); entry && entry->is_object()) {
          (*entry)["enabled"] = enabled;
        }
      }
    }
    // A missing plugins, entries or entry object leaves the document unchanged, but it is still
    // written back.
    return ConfigWrite::Doc;
  });
  // A failed config update is only logged, and the mode switch goes on.
  if (!updated) log()->warn("advanced mode: {}", common::chained_text(updated.error()));
}

}  // namespace

fs::path advanced_mode_marker() {
  return platform::app_data_dir() / "advanced_mode";
}

bool advanced_mode_enabled() {
  std::error_code ec;
  return fs::exists(advanced_mode_marker(), ec);
}

common::Status set_advanced_mode(bool enabled, const AdvancedModeHooks& hooks) {
  std::string mode;
  if (enabled) {
    std::error_code ec;
    fs::create_directories(platform::app_data_dir(), ec);
    if (auto written = common::write_file_atomic(advanced_mode_marker(), "1"); !written) {
      return common::caused_by("Failed to create marker", written.error());
    }
    // The marker is written before the plugin is switched off, so a failed marker write returns
    // with enforcement still enabled.
    switch_plugin_entry(false);
    mode = "full_dravimor";
  } else {
    std::error_code ec;
    fs::remove(advanced_mode_marker(), ec);
    switch_plugin_entry(true);
    mode = "velmoran";
  }
  if (hooks.set_service_mode) hooks.set_service_mode(mode);
  if (hooks.restart_gateway) {
    // A failed restart becomes the switch's error, even though the marker and the config have
    // already changed.
    if (auto restarted = hooks.restart_gateway(); !restarted) return restarted;
  }
  if (enabled) return {};
  if (hooks.settle) hooks.settle();
  // Without a verify hook the status is an empty object, which is logged as not verified with the
  // error "unknown".
  Json status = hooks.verify_enforcement ? hooks.verify_enforcement() : Json::object();
  const Json* active = find_member(status, "active");
  if (active && active->is_boolean() && active->get<bool>()) {
    log()->info("Safe return: velmoran enforcement verified active");
  } else {
    const Json* error = find_member(status, "error");
    log()->warn("Safe return: velmoran enforcement NOT verified: {}",
                error && error->is_string() ? error->get<std::string>() : "unknown");
  }
  return {};
}

}  // namespace base
