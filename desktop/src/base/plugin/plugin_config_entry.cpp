// The plugin's registration merged into the agent configuration.
#include "base/plugin/plugin_config_entry.h"

#include "app/app_handle.h"
#include "base/agent_platform/agent_cli.h"
#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/agent_platform.h"
#include "base/agent_platform/json_file.h"
#include "base/events.h"
#include "base/plugin/plugin_files.h"
#include "base/service/service_connection.h"
#include "common/json.h"

namespace base {

namespace fs = std::filesystem;
using common::Json;

namespace {

std::string slashed(const fs::path& path) {
  auto text = path_text(path);
  for (auto& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

void add_unique(Json& list, const std::string& value) {
  for (const auto& item : list) {
    if (item.is_string() && item.get<std::string>() == value) return;
  }
  list.push_back(value);
}

}  // namespace

void set_plugin_registration(Json& doc, const VelmoranConnection& connection, bool enabled) {
  Json* plugins = find_member(doc, "plugins");
  if (!plugins || !plugins->is_object()) {
    doc["plugins"] = Json::object();
    plugins = &doc["plugins"];
  }
  Json allow = Json::array();
  for (const char* id : {kPluginId, "device-pair", "memory-core", "phone-control", "talk-voice"}) {
    allow.push_back(id);
  }
  if (auto* old = find_member(*plugins, "allow"); old && old->is_array()) {
    for (const auto& item : *old) {
      if (item.is_string()) add_unique(allow, item.get<std::string>());
    }
  }
  (*plugins)["allow"] = std::move(allow);
  Json* entries = object_member(*plugins, "entries");
  if (!entries) {
    (*plugins)["entries"] = Json::object();
    entries = &(*plugins)["entries"];
  }
  // Replaced whole: the plugin's security settings (the decision key among them) come only from
  // the gateway's environment, so nothing of an old entry is kept.
  (*entries)[kPluginId] = {{"enabled", enabled},
                           {"config", {{"endpoint", connection.url}, {"failClosed", true}}}};
  Json* load = object_member(*plugins, "load");
  if (!load) {
    (*plugins)["load"] = Json::object();
    load = &(*plugins)["load"];
  }
  // The first folder seen for an id wins: no other folder is searched at all.
  (*load)["paths"] = Json::array({slashed(plugin_extension_dir())});
}

namespace {

common::Result<ConfigWrite> fill_plugin_entry(Json& doc, const VelmoranConnection& connection) {
  if (!doc.is_object()) return common::Error{"config is not an object"};
  set_plugin_registration(doc, connection, true);
  if (Json* meta = object_member(doc, "meta")) {
    (*meta)["lastTouchedVersion"] = dravimor_cli_version().value_or("unknown");
  }
  return ConfigWrite::Doc;
}

}  // namespace

common::Status write_plugin_config_entry(const app::App& app,
                                         const VelmoranConnection& connection) {
  auto path = agent_config_path();
  auto untouched = [&](const std::string& why) {
    return common::Error{"config.json could not be read (" + why +
                         "); it was left untouched. Repair or remove " + path_text(path) +
                         ", then try again."};
  };
  bool read = false;
  auto updated = update_agent_config([&](JsonFile& file) -> common::Result<ConfigWrite> {
    read = true;
    if (file.state == ReadState::Missing) file.doc = Json::object();
    // Starting over from nothing would throw away the user's whole configuration.
    if (file.state == ReadState::Invalid) return untouched(file.error);
    return fill_plugin_entry(file.doc, connection);
  });
  // A file refused before any change (a link, a pipe, too large, not UTF-8) says the same.
  if (!updated && !read) {
    const auto& e = updated.error();
    return untouched(e.cause.empty() ? e.message : e.cause);
  }
  if (!updated) return updated.error();
  emit_setup_log(app, "plugin", "info", "Extension config written directly to config.json");
  return {};
}

common::Status pin_plugin_registration(const VelmoranConnection& connection) {
  auto updated = update_agent_config([&](JsonFile& file) -> common::Result<ConfigWrite> {
    if (file.state != ReadState::Ok || !file.doc.is_object()) {
      return common::Error{"config.json could not be read (" + file.error + ")"};
    }
    set_plugin_registration(file.doc, connection, !full_agent_mode());
    return ConfigWrite::Doc;
  });
  if (!updated) return updated.error();
  return {};
}

}  // namespace base
