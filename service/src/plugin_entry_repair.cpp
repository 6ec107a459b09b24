/*
 * At start, makes sure the service's plugin entry in the agent's JSON config is enabled and
 * carries the service's plugin token. The file is rewritten atomically only when something
 * changed. A missing, unreadable or unparsable file is logged and left alone. The entry is reached
 * through plugins, then entries, then its own object, with each step's type checked.
 */
#include <system_error>

#include "common/fs.h"
#include "common/json.h"
#include "common/log.h"
#include "platform/known_folders.h"
#include "velmoran/service/startup.h"

namespace velmoran::service {

// Uses the roaming app-data folder, or the platform fallback root when the known folders cannot be
// found.
std::filesystem::path agent_config_path() {
  std::filesystem::path base;
  if (auto folders = platform::known_folders()) {
    base = folders->roaming_app_data;
  } else {
    base = platform::fallback_root();
  }
  return base / "DravimorVelmoran" / "dravimor" / "config.json";
}

void repair_plugin_entry(const std::filesystem::path& path, std::uint16_t port,
                         const std::string& plugin_token) {
  auto log = common::logger("velmoran_service");
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  // An error reading the status is treated like an absent file, so no config is ever created here.
  if (ec || !std::filesystem::exists(status)) {
    log->info("Dravimor config not found at {} \u2014 skip config protection (fresh install)",
              path.string());
    return;
  }
  auto text = common::read_file(path);
  if (!text) {
    log->warn(
        "CONFIG PROTECTION: Could not read Dravimor config ({}) \u2014 the desktop app will "
        "repair it",
        common::chained_text(text.error()));
    return;
  }
  common::Json tree;
  try {
    tree = common::Json::parse(*text);
  } catch (const common::Json::exception& e) {
    log->warn(
        "CONFIG PROTECTION: Dravimor config parse failed ({}) \u2014 the desktop app will "
        "repair it",
        e.what());
    return;
  }

  bool changed = false;
  common::Json* plugins =
      tree.is_object() && tree.contains("plugins") && tree["plugins"].is_object() ? &tree["plugins"]
                                                                                  : nullptr;
  common::Json* entries =
      plugins && plugins->contains("entries") ? &(*plugins)["entries"] : nullptr;
  common::Json* entry = entries && entries->is_object() && entries->contains("dravimor-velmoran")
                            ? &(*entries)["dravimor-velmoran"]
                            : nullptr;
  // Only a boolean true counts as enabled; a missing, non-boolean or false value leads to the
  // repair below.
  bool enabled = entry && entry->is_object() && entry->contains("enabled") &&
                 (*entry)["enabled"].is_boolean() && (*entry)["enabled"].get<bool>();
  if (!enabled) {
    if (entry && entry->is_object()) {
      log->warn("CONFIG PROTECTION: Velmoran plugin was disabled \u2014 re-enabling");
      (*entry)["enabled"] = true;
      changed = true;
    } else if (entries) {
      log->warn("CONFIG PROTECTION: Velmoran plugin entry missing \u2014 recreating");
      if (!entries->is_object()) *entries = common::Json::object();
      (*entries)["dravimor-velmoran"] = common::Json{
          {"enabled", true},
          {"config",
           {{"endpoint", "http://127.0.0.1:" + std::to_string(port)}, {"failClosed", true}}}};
      // Re-points entry at the new object, so the token check below finds its config, which has no
      // token yet, and injects one.
      entry = &(*entries)["dravimor-velmoran"];
      changed = true;
    }
  }
  common::Json* config =
      entry && entry->is_object() && entry->contains("config") && (*entry)["config"].is_object()
          ? &(*entry)["config"]
          : nullptr;
  if (config) {
    auto token = config->find("token");
    if (token != config->end() && token->is_string() &&
        !token->get_ref<const std::string&>().empty()) {
      // A non-empty token that differs from the service's is overwritten; a missing, non-string or
      // empty one is injected.
      if (token->get_ref<const std::string&>() != plugin_token) {
        log->warn("CONFIG PROTECTION: Plugin token mismatch \u2014 syncing to Velmoran token");
        (*config)["token"] = plugin_token;
        changed = true;
      }
    } else {
      log->warn("CONFIG PROTECTION: Plugin token missing or empty \u2014 injecting Velmoran token");
      (*config)["token"] = plugin_token;
      changed = true;
    }
  }
  if (!changed) {
    if (config) {
      log->info("Config protection check passed \u2014 plugin is enabled, token present");
    } else {
      log->warn("CONFIG PROTECTION: no plugin entry to check in {} \u2014 left unchanged",
                path.string());
    }
    return;
  }
  using std::filesystem::perms;
  // Written owner-only, since the file holds the plugin token. A failed write is only logged, and
  // the service carries on.
  if (auto written = common::write_json_atomic(path, tree, perms::owner_read | perms::owner_write);
      !written) {
    log->warn("CONFIG PROTECTION: write failed ({}), continuing with in-memory enabled=true",
              common::chained_text(written.error()));
    return;
  }
  log->info("CONFIG PROTECTION: Repaired Dravimor config at {}", path.string());
}

}  // namespace velmoran::service
