/*
 * Builds the service's configuration from a JSON file plus environment overrides, with the
 * environment read through an EnvLookup callback. load_service_config resolves the data folder and
 * config path, gives the file a single link, then either creates a fresh config or decodes the
 * stored one and lays VELMORAN_PORT, VELMORAN_TOKEN and VELMORAN_DB_PATH over it. Empty tokens are
 * regenerated. The file is written back only when it was created or something in it changed.
 */
#include "velmoran/service/service_config.h"

#include <cstdlib>
#include <system_error>

#include "common/fs.h"
#include "common/log.h"
#include "common/random.h"
#include "common/single_link.h"
#include "common/text.h"
#include "platform/app_folders.h"

namespace velmoran::service {
namespace {

// Used for both the admin token and the plugin token.
std::string new_token() {
  return common::random_alnum(common::kVelmoranTokenLength);
}

}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // An unset variable and a value that is not valid UTF-8 both count as absent, so a malformed
    // value falls back to the file or the default.
    if (value == nullptr || !common::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
}

// Accepts an optional leading '+' followed by one to five decimal digits up to 65535. For example,
// "+8080" gives 8080, while "65536", "8a", "" and "+" give nullopt. "0" is accepted.
std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // The five-digit cap keeps value below 100000, so the loop cannot overflow unsigned before the
  // range check.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::filesystem::path service_config_path(const EnvLookup& env) {
  const auto env_config = env("VELMORAN_CONFIG");
  return env_config ? std::filesystem::path(*env_config) : platform::app_data_dir() / "config.json";
}

common::Result<common::VelmoranConfig> load_service_config(const EnvLookup& env) {
  auto log = common::logger("velmoran_service");
  // The same lookup as the desktop app's, which refuses to start without it: a folder relative
  // to wherever the service was started would scatter its tokens and store.
  auto folder = platform::app_data_folder();
  if (!folder) {
    return common::caused_by("no folder for the service's data can be found", folder.error());
  }
  const std::filesystem::path data_dir = *folder;
  const std::filesystem::path path = service_config_path(env);
  const auto env_port = env("VELMORAN_PORT");
  const auto env_token = env("VELMORAN_TOKEN");
  const auto env_db = env("VELMORAN_DB_PATH");
  // A VELMORAN_PORT that does not parse is ignored as if unset, instead of failing the load.
  const std::optional<std::uint16_t> port_override =
      env_port ? parse_port_text(*env_port) : std::nullopt;

  // A second name for the file was a way to read the tokens: the file gets one name again and
  // the tokens it held are replaced below.
  auto relinked = common::give_single_link(path);
  // This runs before the existence check. On success, *relinked tells whether the file had another
  // link, and that decides the token replacement in the existing-file branch.
  if (!relinked) return common::caused_by("giving the config its one link", relinked.error());
  std::error_code ec;
  bool present = std::filesystem::exists(path, ec) && !ec;
  common::VelmoranConfig config;
  bool changed = false;
  bool created = false;
  if (!present) {
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return common::caused_by("creating data dir " + data_dir.string(), {ec.message()});
    // A new config takes each env value when one is given, and otherwise uses the default port, a
    // fresh token and velmoran.db in the data dir.
    config.port = port_override.value_or(common::kDefaultVelmoranPort);
    config.token = env_token ? *env_token : new_token();
    config.db_path = env_db ? *env_db : (data_dir / "velmoran.db").string();
    created = true;
  } else {
    auto text = common::read_file(path);
    if (!text) return common::caused_by("reading config at " + path.string(), text.error());
    auto decoded = common::decode_velmoran_config(*text);
    if (!decoded) return common::caused_by("parsing config JSON", decoded.error());
    config = std::move(*decoded);
    // Each override sets changed only when it differs from the stored value, so restarting with
    // the same environment does not rewrite the file.
    if (port_override && *port_override != config.port) {
      config.port = *port_override;
      changed = true;
    }
    if (env_token && *env_token != config.token) {
      config.token = *env_token;
      changed = true;
    }
    if (env_db && *env_db != config.db_path) {
      config.db_path = *env_db;
      changed = true;
    }
    if (*relinked) {
      log->warn(
          "{} had another hard link: moved to a file of its own, the old one emptied, the admin "
          "and plugin tokens replaced",
          path.string());
      // An admin token supplied through VELMORAN_TOKEN is kept. The plugin token has no env
      // override, so it is always regenerated.
      if (!env_token) config.token = new_token();
      config.plugin_token = new_token();
      changed = true;
    }
  }
  // An empty token would open the API to anyone who sends "Bearer ".
  if (config.token.empty()) {
    config.token = new_token();
    changed = true;
  }
  // A newly created config always lands here, because the creation branch never sets plugin_token.
  if (config.plugin_token.empty()) {
    config.plugin_token = new_token();
    changed = true;
  }
  if (created) {
    if (auto written = common::write_velmoran_config(path, config); !written) {
      return common::caused_by("writing config to " + path.string(), written.error());
    }
    log->info("Created Velmoran config at {}", path.string());
    log->info("Generated new API token and stored it in the config file");
  } else if (changed) {
    if (auto written = common::write_velmoran_config(path, config); !written) {
      return common::caused_by("writing updated config to " + path.string(), written.error());
    }
    log->info("Config updated on disk after env overrides");
  }
  // This check comes after the write, so an empty db_path read from the file is still saved with
  // any new tokens before the load fails.
  if (config.db_path.empty()) {
    return common::caused_by("db_path is empty in " + path.string(),
                             {"set db_path in the file or VELMORAN_DB_PATH"});
  }
  return config;
}

}  // namespace velmoran::service
