#include "commands/setup/plugin_staging.h"

#include "commands/gateway/agent_platform.h"
#include "commands/gateway/service_connection.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/log.h"
#include "platform/process.h"

namespace commands::setup {

namespace {

auto log() {
  return common::logger("dravimor_velmoran_app_lib::commands");
}

bool present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

std::optional<std::string> package_version(const std::filesystem::path& dir) {
  auto text = common::read_file(dir / "package.json");
  if (!text) return std::nullopt;
  auto json = common::parse_lenient(*text);
  if (!json || !json->is_object()) return std::nullopt;
  auto v = json->find("version");
  if (v == json->end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

std::filesystem::path plugin_extension_dir() {
  return gateway::agent_home_dir() / "workspace" / ".dravimor" / "extensions" / "dravimor-velmoran";
}

PluginCheck plugin_installed_and_enabled() {
  auto dir = plugin_extension_dir();
  bool index = present(dir / "dist" / "index.js");
  bool manifest = present(dir / "dravimor.plugin.json");
  PluginCheck check;
  check.files_present = index && manifest;
  if (!check.files_present) {
    const char* missing = !index && !manifest ? "dist/index.js and dravimor.plugin.json"
                          : !index            ? "dist/index.js"
                                              : "dravimor.plugin.json";
    check.message = std::string("Plugin files missing: ") + missing + " (in " + dir.string() + ")";
    return check;
  }
  auto config = gateway::read_agent_config();
  bool enabled = false;
  if (config && config->is_object()) {
    auto ptr = common::Json::json_pointer("/plugins/entries/dravimor-velmoran/enabled");
    enabled = config->contains(ptr) && config->at(ptr).is_boolean() && config->at(ptr) == true;
  }
  check.ok = enabled;
  check.message = enabled ? "Plugin files present, config enabled"
                          : "Plugin not enabled in config.json "
                            "(plugins.entries.dravimor-velmoran.enabled != true)";
  return check;
}

std::optional<std::filesystem::path> shipped_plugin_dir() {
  if (auto exe = platform::current_exe()) {
    auto beside = exe->parent_path() / "plugin";
    if (present(beside / "dist" / "index.js")) return beside;
  }
#ifdef QM_BUILD_PLUGIN_DIR
  std::filesystem::path built(QM_BUILD_PLUGIN_DIR);
  if (present(built / "dist" / "index.js")) return built;
#endif
  return std::nullopt;
}

void ensure_plugin_staged(app::App&) {
  auto target = plugin_extension_dir();
  if (present(target / "dist" / "index.js") &&
      package_version(target) == std::string(gateway::kAppVersion)) {
    return;
  }
  auto source = shipped_plugin_dir();
  if (!source) {
    log()->warn("ensure_plugin_staged: no shipped plugin found beside the application");
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(target, ec);
  for (const char* item : {"dist", "dravimor.plugin.json", "package.json"}) {
    std::filesystem::copy(*source / item, target / item,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing,
                          ec);
    if (ec) {
      log()->warn("ensure_plugin_staged: copying {} failed: {}", item, ec.message());
      return;
    }
  }
  log()->info("ensure_plugin_staged: staged the enforcement plugin into {}", target.string());
}

}  // namespace commands::setup
