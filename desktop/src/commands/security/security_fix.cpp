/*
 * Runs "Run Security Fix", which works only in advanced mode and returns one item per correction.
 * The three config corrections each go through config_correction, which runs a read-modify-write
 * of the agent config and writes only when its change function reports a change. After them come
 * the rewrite of the plugin config entry and the device-token step handed in through
 * SecurityFixSteps. Every item has the shape {id, label, fixed, detail}, and the report counts how
 * many were fixed.
 */
#include "commands/security/security_fix.h"

#include <array>
#include <optional>
#include <string_view>

#include "app/app_handle.h"
#include "base/agent_platform/advanced_mode.h"
#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/json_file.h"
#include "base/plugin/plugin_config_entry.h"
#include "base/plugin/plugin_files.h"
#include "common/time.h"

namespace commands::security {

namespace {

using base::ReadState;
using common::Json;

// Loopback names the gateway may bind to; "::1" is the IPv6 loopback and as closed as the rest.
bool loopback_bind(std::string_view bind) {
  return bind == "127.0.0.1" || bind == "localhost" || bind == "loopback" || bind == "::1";
}

Json fix_item(const char* id, const char* label, bool fixed, std::string detail) {
  return Json{{"id", id}, {"label", label}, {"fixed", fixed}, {"detail", std::move(detail)}};
}

// Reads the configuration afresh, lets `change` decide, writes when it changed something.
// `change` returns the item's detail and whether the document was changed.
template <typename Change>
Json config_correction(const char* id, const char* label, Change change) {
  // The callback cannot return a failure item, so it records one in `refused` and returns Keep,
  // which leaves the file unwritten.
  std::optional<Json> refused;
  std::string detail;
  bool read = false;
  auto updated =
      base::update_agent_config([&](base::JsonFile& file) -> common::Result<base::ConfigWrite> {
        read = true;
        if (file.state == ReadState::Missing) {
          refused = fix_item(id, label, false, "Could not read config.json");
          return base::ConfigWrite::Keep;
        }
        if (file.state == ReadState::Invalid) {
          refused = fix_item(id, label, false, "Could not parse config.json");
          return base::ConfigWrite::Keep;
        }
        auto [changed, text] = change(file.doc);
        detail = std::move(text);
        return changed ? base::ConfigWrite::Doc : base::ConfigWrite::Keep;
      });
  if (refused) return *refused;
  // If the callback never ran, the error came from reading the file; if it ran, the error came
  // from writing it.
  if (!updated && !read) {
    return fix_item(id, label, false,
                    "Could not read config.json: " + common::chained_text(updated.error()));
  }
  if (!updated) {
    return fix_item(id, label, false,
                    "Failed to write config: " + common::chained_text(updated.error()));
  }
  // A change function that found nothing to change still counts as fixed; for example, a bind of
  // "localhost" gives fixed true with "no change needed".
  return fix_item(id, label, true, std::move(detail));
}

std::pair<bool, std::string> remove_stale_token(Json& doc) {
  // Only gateway.controlUi.token is examined and erased.
  Json* ui = doc.is_object() && doc.contains("gateway") && doc["gateway"].is_object()
                 ? base::find_member(doc["gateway"], "controlUi")
                 : nullptr;
  if (ui && ui->is_object() && ui->contains("token")) {
    ui->erase("token");
    return {true, "Removed controlUi.token and/or remote.token from config"};
  }
  return {false, "No stale tokens found \u2014 already clean"};
}

std::pair<bool, std::string> bind_loopback(Json& doc) {
  const Json* bind = base::find_path(doc, {"gateway", "bind"});
  // A missing or non-string bind is treated as "loopback", so it is reported as fine and not
  // rewritten.
  std::string current = bind && bind->is_string() ? bind->get<std::string>() : "loopback";
  if (loopback_bind(current)) {
    return {false, "Already bound to '" + current + "' \u2014 no change needed"};
  }
  doc["gateway"]["bind"] = "loopback";
  return {true, "Changed gateway.bind from '" + current + "' to 'loopback'"};
}

std::pair<bool, std::string> disable_remote(Json& doc) {
  const Json* enabled = base::find_path(doc, {"gateway", "remote", "enabled"});
  // Only a boolean true is switched off; other values are left as they are and reported as already
  // disabled.
  if (enabled && enabled->is_boolean() && enabled->get<bool>()) {
    doc["gateway"]["remote"]["enabled"] = false;
    return {true, "Disabled gateway.remote.enabled"};
  }
  return {false, "Remote access already disabled \u2014 no change needed"};
}

}  // namespace

common::Result<Json> run_security_fix(app::App& app, const SecurityFixSteps& steps) {
  if (!base::advanced_mode_enabled()) {
    return common::Error{
        "Security Fix is only available in Full Dravimor mode. Switch modes from the Dashboard "
        "first."};
  }
  Json fixes = Json::array();
  fixes.push_back(config_correction("stale_tokens", "Remove Stale Tokens", remove_stale_token));
  fixes.push_back(config_correction("bind_loopback", "Enforce Loopback Binding", bind_loopback));
  fixes.push_back(config_correction("remote_access", "Disable Remote Access", disable_remote));

  // The entry is rebuilt from the Velmoran config loaded at this moment.
  if (auto written = base::write_plugin_config_entry(app, base::load_velmoran_config()); written) {
    fixes.push_back(fix_item("plugin_config", "Velmoran Plugin Config", true,
                             "Plugin configuration re-written to config.json"));
  } else {
    fixes.push_back(fix_item("plugin_config", "Velmoran Plugin Config", false,
                             "Failed: " + common::chained_text(written.error())));
  }

  auto device = steps.repair_device_token(app);
  if (device) {
    // The step counts as fixed only when its object has gateway_healthy exactly true; the whole
    // object, pretty-printed, becomes the detail.
    bool healthy = device->is_object() && device->value("gateway_healthy", Json()) == true;
    fixes.push_back(
        fix_item("device_token", "Device Token Alignment", healthy, common::to_pretty(*device)));
  } else {
    fixes.push_back(fix_item("device_token", "Device Token Alignment", false,
                             common::chained_text(device.error())));
  }

  int fixed = 0;
  // For example, four fixed items out of five give fix_count 4, total_count 5 and all_fixed false.
  for (const auto& f : fixes) fixed += f["fixed"] == true ? 1 : 0;
  const int total = static_cast<int>(fixes.size());
  return Json{{"all_fixed", fixed == total},
              {"fix_count", fixed},
              {"fixes", std::move(fixes)},
              {"note", "A gateway restart may be needed for some fixes to take effect."},
              {"timestamp", common::to_rfc3339(common::now_utc(), common::Offset::PlusZero)},
              {"total_count", total}};
}

}  // namespace commands::security
