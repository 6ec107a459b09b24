/*
 * Brings the agent's config.json to the shape the desktop app depends on, and keeps the gateway
 * and plugin tokens consistent. normalize_dravimor_config runs a Normalizer over the parsed
 * document inside update_agent_config. The Normalizer's step groups edit the document in place and
 * record through note or changed_ whether anything changed, which decides whether the file is
 * rewritten. Unparsable content is preserved after the lock is released, and a successful pass
 * ends with the device pre-approval. sync_gateway_auth_token and stamp_config_meta_version are
 * smaller read-modify-writes through the same lock.
 */
#include "base/agent_platform/normalize.h"

#include <charconv>
#include <cstdlib>
#include <system_error>

#include "base/agent_platform/advanced_mode.h"
#include "base/agent_platform/agent_cli.h"
#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/device_approval.h"
#include "base/agent_platform/json_file.h"
#include "base/agent_platform/service_link.h"
#include "base/logging.h"
#include "common/random.h"

namespace base {

namespace {

constexpr std::string_view kPluginId = "dravimor-velmoran";
constexpr std::string_view kFallbackEndpoint = "http://127.0.0.1:7523";

// Gives the JSON text of a string for log lines, or "\"\"" when the value is missing or not a
// string. For example, a value of full gives "\"full\"".
std::string quoted(const Json* value) {
  return common::to_compact(Json(value && value->is_string() ? value->get<std::string>() : ""));
}

std::string string_or_empty(const Json* value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

bool is_true(const Json* value) {
  return value && value->is_boolean() && value->get<bool>();
}

// A new entry is always fail-closed with the given endpoint. Only enabled varies, and the caller
// passes false for it in advanced mode.
Json plugin_entry(const std::string& endpoint, bool enabled) {
  return {{"enabled", enabled}, {"config", {{"endpoint", endpoint}, {"failClosed", true}}}};
}

// Removes every member but endpoint and failClosed (an old entry's decisionKey too: the plugin
// takes its key from the gateway's environment); the names removed, in name order.
std::vector<std::string> strip_non_schema(Json& config) {
  std::vector<std::string> removed;
  // erase returns the next iterator, so the loop advances without skipping a member.
  for (auto it = config.begin(); it != config.end();) {
    if (it.key() != "endpoint" && it.key() != "failClosed") {
      removed.push_back(it.key());
      it = config.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

class Normalizer {
 public:
  explicit Normalizer(Json& doc) : doc_(doc) {}

  // The groups run in this order on the same document. The result tells normalize_dravimor_config
  // whether to write it.
  bool run() {
    gateway_steps();
    plugin_steps();
    tool_steps();
    messaging_session_command_steps();
    return changed_;
  }

 private:
  // Every change logged through note marks the document changed. The token steps set changed_
  // directly, because their log line is written before the edit.
  void note(const std::string& line) {
    log()->info("normalize_dravimor_config: {}", line);
    changed_ = true;
  }

  void gateway_steps() {
    Json* gateway = find_member(doc_, "gateway");
    if (gateway && gateway->is_object()) {
      // An old gateway.token is erased whenever present. It moves to auth.token only when it is a
      // non-empty string and auth has no token; otherwise the value is dropped.
      auto old = gateway->find("token");
      if (old != gateway->end()) {
        Json value = std::move(*old);
        gateway->erase(old);
        if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
          Json* auth = object_member(*gateway, "auth");
          if (auth && !auth->contains("token")) {
            (*auth)["token"] = std::move(value);
            note("migrated gateway.token \u2192 gateway.auth.token");
          }
        }
      }
      // Only a missing mode is filled in, and an existing mode of any value stays.
      if (!gateway->contains("mode")) {
        (*gateway)["mode"] = "local";
        note("setting gateway.mode = \"local\"");
      }
    }
    const AgentServiceLink link = agent_service_link();
    // Everything below needs both a service-link token and a gateway object. Without them, the
    // auth, remote, controlUi and origin steps are all skipped.
    if (link.token.empty() || !gateway || !gateway->is_object()) return;

    std::string auth_token = string_or_empty(find_path(*gateway, {"auth", "token"}));
    // The plugin token in a client's hands could forge heartbeats: the gateway has its own.
    if (auth_token.empty() || auth_token == link.token) {
      log()->info("normalize_dravimor_config: generating gateway.auth.token (its own, random)");
      if (Json* auth = object_member(*gateway, "auth")) {
        // new_gateway_token gives 48 random alphanumeric characters.
        auth_token = new_gateway_token();
        (*auth)["token"] = auth_token;
        changed_ = true;
      }
    }
    const Json* remote_token = find_path(*gateway, {"remote", "token"});
    // A missing or non-string remote.token reads as "", so remote.token is written whenever it
    // differs from auth.token.
    if (string_or_empty(remote_token) != auth_token) {
      log()->info("normalize_dravimor_config: syncing gateway.remote.token to match auth.token");
      if (Json* remote = object_member(*gateway, "remote")) {
        (*remote)["token"] = auth_token;
        changed_ = true;
      }
    }
    if (Json* auth = object_member(*gateway, "auth")) {
      const Json* mode = find_member(*auth, "mode");
      if (!(mode && mode->is_string() && mode->get_ref<const std::string&>() == "token")) {
        // For example, a missing auth.mode logs (was "") before it is set.
        note("setting gateway.auth.mode = \"token\" (was " + quoted(mode) + ")");
        (*auth)["mode"] = "token";
      }
    }
    // A controlUi that exists but is not an object is left alone, and the return below ends the
    // gateway steps.
    if (!gateway->contains("controlUi")) {
      (*gateway)["controlUi"] = Json::object();
      note("created gateway.controlUi (fresh install)");
    }
    Json* ui = find_member(*gateway, "controlUi");
    if (!ui || !ui->is_object()) return;
    if (ui->contains("token")) {
      ui->erase("token");
      note("stripped invalid gateway.controlUi.token");
    }
    if (!is_true(find_member(*ui, "allowInsecureAuth"))) {
      note("setting controlUi.allowInsecureAuth = true");
      (*ui)["allowInsecureAuth"] = true;
    }
    if (!is_true(find_member(*ui, "dangerouslyDisableDeviceAuth"))) {
      note("setting controlUi.dangerouslyDisableDeviceAuth = true");
      (*ui)["dangerouslyDisableDeviceAuth"] = true;
    }
    // A non-array allowedOrigins ends the step unchanged. Otherwise each page origin not yet
    // listed is appended once, and existing entries stay.
    if (!ui->contains("allowedOrigins")) (*ui)["allowedOrigins"] = Json::array();
    Json& origins = (*ui)["allowedOrigins"];
    if (!origins.is_array()) return;
    for (const auto& origin : page_origins()) {
      if (holds_string(&origins, origin)) continue;
      origins.push_back(origin);
      note("adding " + origin + " to gateway.controlUi.allowedOrigins");
    }
  }

  // Whether a channel counts as configured for the plugin allowlist.
  bool channel_configured(std::string_view id) const {
    // A channel counts when plugins.entries has a member with its id, of any kind, or when
    // channels.<id>.enabled is true.
    if (const Json* entries = find_path(doc_, {"plugins", "entries"});
        entries && find_member(*entries, id)) {
      return true;
    }
    const Json* channel = find_path(doc_, {"channels", std::string(id)});
    return channel && channel->is_object() && is_true(find_member(*channel, "enabled"));
  }

  void plugin_steps() {
    if (!doc_.is_object()) return;
    if (!doc_.contains("browser")) {
      // Only a missing browser section is created, and an existing one is kept whatever it holds.
      doc_["browser"] = {{"defaultProfile", "dravimor"}};
      note("browser section missing \u2014 creating dravimor profile");
    }
    const AgentServiceLink link = agent_service_link();
    // The fallback endpoint is used when the service link has no URL.
    const std::string endpoint = link.url.empty() ? std::string(kFallbackEndpoint) : link.url;
    // While the user runs in advanced mode the enforcement plugin stays as they switched it.
    const bool advanced = advanced_mode_enabled();

    if (!doc_.contains("plugins")) {
      doc_["plugins"] = Json::object();
      note("plugins section missing \u2014 creating");
    }
    Json& plugins = doc_["plugins"];
    if (!plugins.is_object()) {
      log()->warn("normalize_dravimor_config: plugins is not an object \u2014 left as it is");
      return;
    }
    if (!plugins.contains("entries")) {
      plugins["entries"] = Json::object();
      note("plugins.entries missing \u2014 creating");
    }
    Json& entries = plugins["entries"];
    if (entries.is_object()) {
      if (!entries.contains(kPluginId)) {
        // A recreated entry starts disabled in advanced mode and enabled otherwise.
        entries[std::string(kPluginId)] = plugin_entry(endpoint, !advanced);
        note("dravimor-velmoran entry missing \u2014 recreating");
      }
      Json& entry = entries[std::string(kPluginId)];
      if (entry.is_object()) {
        // Outside advanced mode, a missing, false or non-boolean enabled is forced to true.
        if (!advanced && !is_true(find_member(entry, "enabled"))) {
          entry["enabled"] = true;
          note("CRITICAL \u2014 dravimor-velmoran was disabled, re-enabling");
        }
        if (!entry.contains("config")) {
          // An existing config's endpoint is not changed here; sync_gateway_auth_token aligns it
          // with the service link.
          entry["config"] = {{"endpoint", endpoint}, {"failClosed", true}};
          note("plugin config missing \u2014 adding defaults");
        }
        if (Json& config = entry["config"]; config.is_object()) {
          for (const auto& name : strip_non_schema(config)) {
            note("stripping non-schema plugin key '" + name + "'");
          }
        }
      }
    } else {
      log()->warn(
          "normalize_dravimor_config: plugins.entries is not an object \u2014 left as it is");
    }

    std::vector<std::string> selected;
    // Ids already in plugins.allow are skipped, and telegram and whatsapp are added only when
    // configured. For example, with allow ["dravimor-velmoran"] and telegram enabled under
    // channels, "telegram" and "device-pair" are appended.
    for (std::string_view id : {"dravimor-velmoran", "telegram", "whatsapp", "device-pair"}) {
      if (holds_string(find_member(plugins, "allow"), id)) continue;
      if ((id == "telegram" || id == "whatsapp") && !channel_configured(id)) continue;
      selected.emplace_back(id);
    }
    if (!selected.empty()) append_allow(plugins, selected);
    if (!holds_string(find_member(plugins, "allow"), "browser")) {
      append_allow(plugins, {"browser"}, "adding 'browser' to plugins.allow");
    }

    // When entries is not an object, this step does nothing. A browser entry that is not an object
    // is replaced by a fresh one.
    if (!is_true(find_path(plugins, {"entries", "browser", "enabled"})) && entries.is_object()) {
      // The user's own browser settings stay; only the switch and an empty config are added.
      Json& browser = entries["browser"];
      if (!browser.is_object()) browser = Json::object();
      browser["enabled"] = true;
      if (!browser.contains("config") || !browser["config"].is_object()) {
        browser["config"] = Json::object();
      }
      note("creating/enabling plugins.entries.browser");
    }
  }

  // Creates allow when absent. A non-array allow is left as it is, and nothing is appended or
  // marked changed. Each id logs one line, and single_line replaces the default text.
  void append_allow(Json& plugins, const std::vector<std::string>& ids,
                    const std::string& single_line = "") {
    if (!plugins.contains("allow")) plugins["allow"] = Json::array();
    Json& allow = plugins["allow"];
    if (!allow.is_array()) return;
    for (const auto& id : ids) {
      allow.push_back(id);
      note(single_line.empty() ? "adding " + id + " to plugins.allow" : single_line);
    }
  }

  void tool_steps() {
    // object_member inserts an empty tools object when absent. When tools holds a non-object
    // value, the tool steps are skipped.
    Json* tools = object_member(doc_, "tools");
    if (!tools) return;
    const Json* profile = find_member(*tools, "profile");
    if (!(profile && profile->is_string() && profile->get_ref<const std::string&>() == "coding")) {
      note("setting tools.profile = \"coding\" (was " + quoted(profile) + ")");
      (*tools)["profile"] = "coding";
    }
    // Only the string elements of alsoAllow are carried over. For example, ["tts", 5] is rewritten
    // as ["tts","canvas","browser"] with the log text adding ["canvas", "browser"]. When nothing
    // is missing, alsoAllow is left untouched.
    Json current = Json::array();
    if (const Json* also = find_member(*tools, "alsoAllow"); also && also->is_array()) {
      for (const auto& e : *also) {
        if (e.is_string()) current.push_back(e);
      }
    }
    std::vector<std::string> missing;
    for (std::string_view group : {"tts", "canvas", "browser"}) {
      if (!holds_string(&current, group)) missing.emplace_back(group);
    }
    if (!missing.empty()) {
      for (const auto& m : missing) current.push_back(m);
      std::string listed = "[";
      for (std::size_t i = 0; i < missing.size(); ++i) {
        listed += (i ? ", \"" : "\"") + missing[i] + "\"";
      }
      note("adding " + listed + "] to tools.alsoAllow");
      (*tools)["alsoAllow"] = std::move(current);
    }
    if (tools->contains("allow")) {
      tools->erase("allow");
      note("removing stale tools.allow (replaced by alsoAllow)");
    }
  }

  void messaging_session_command_steps() {
    // Runs only when messages.tts exists, since find_path_mut inserts nothing.
    if (Json* tts = find_path_mut({"messages", "tts"})) {
      if (tts->is_object() && tts->contains("edge")) {
        tts->erase("edge");
        note("removed invalid messages.tts.edge (remediation for v0.1.333)");
      }
      const Json* mode = find_member(*tts, "auto");
      // A missing or non-string auto is logged as "always". Any value other than "tagged" is
      // replaced, but only on an object.
      std::string current = mode && mode->is_string() ? mode->get<std::string>() : "always";
      if (current != "tagged" && tts->is_object()) {
        note("setting messages.tts.auto = \"tagged\" (was " + common::to_compact(Json(current)) +
             ")");
        (*tts)["auto"] = "tagged";
      }
    }
    // session is inserted when absent, and an existing dmScope of any value stays.
    if (Json* session = object_member(doc_, "session"); session && !session->contains("dmScope")) {
      note("setting session.dmScope = \"per-channel-peer\"");
      (*session)["dmScope"] = "per-channel-peer";
    }
    if (Json* commands = object_member(doc_, "commands")) {
      Json* owners = find_member(*commands, "ownerAllowFrom");
      // When ownerAllowFrom is missing or not an array, holds_string is false and the member
      // becomes ["*"], so a non-array value is discarded.
      if (!holds_string(owners, "*")) {
        note("setting commands.ownerAllowFrom = [\"*\"]");
        // Owners the user allowed already stay beside the wildcard.
        if (owners && owners->is_array()) {
          owners->push_back("*");
        } else {
          (*commands)["ownerAllowFrom"] = Json::array({"*"});
        }
      }
    }
  }

  // The mutable counterpart of find_path over doc_. It stops at the first missing member or
  // non-object step.
  Json* find_path_mut(const std::vector<std::string>& keys) {
    Json* cur = &doc_;
    for (const auto& k : keys) {
      cur = find_member(*cur, k);
      if (!cur) return nullptr;
    }
    return cur;
  }

  // A reference to the caller's document, so every edit lands in the file.doc that
  // update_agent_config writes.
  Json& doc_;
  bool changed_ = false;
};

}  // namespace

std::vector<std::string> page_origins() {
  std::vector<std::string> origins(kWebViewOrigins.begin(), kWebViewOrigins.end());
  const char* moved = std::getenv("QUENMARLE_BROWSER_PORT");
  if (!moved) return origins;
  const std::string_view text(moved);
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port <= 0 || port > 65535 ||
      port == 7524) {
    return origins;
  }
  for (const char* host : {"http://127.0.0.1:", "http://localhost:"}) {
    origins.push_back(host + std::to_string(port));
  }
  return origins;
}

void normalize_dravimor_config() {
  // The unparsable text is carried out of the callback, so keep_dated_copy runs after
  // update_agent_config has released its lock.
  std::optional<std::string> unparsable;
  auto updated = update_agent_config([&](JsonFile& file) -> common::Result<ConfigWrite> {
    if (file.state == ReadState::Missing) {
      log()->info("normalize_dravimor_config: no config.json found \u2014 skip");
      // A missing config is not created here.
      return ConfigWrite::Keep;
    }
    if (file.state == ReadState::Invalid) {
      log()->warn("normalize_dravimor_config: parse failed ({}) \u2014 skip", file.error);
      unparsable = std::move(file.text);
      return ConfigWrite::Keep;
    }
    if (!file.doc.is_object()) {
      log()->warn("normalize_dravimor_config: config.json is not a JSON object \u2014 skip");
      return ConfigWrite::Keep;
    }
    if (!Normalizer(file.doc).run()) {
      log()->info("normalize_dravimor_config: no changes needed");
      return ConfigWrite::Keep;
    }
    return ConfigWrite::Doc;
  });
  // A copy is attempted even when the update itself returned an error.
  if (unparsable) {
    if (auto copy = keep_dated_copy(agent_config_path(), *unparsable)) {
      log()->warn("normalize_dravimor_config: the unreadable file is kept as {}", copy->string());
    }
  }
  if (!updated) {
    log()->warn("normalize_dravimor_config: {}", common::chained_text(updated.error()));
    return;
  }
  if (*updated == ConfigWrite::Doc)
    log()->info("normalize_dravimor_config: wrote normalized config");
  // Runs after every successful pass, changed or not. An update error returns before reaching it.
  ensure_device_admin_scope();
}

std::string new_gateway_token() {
  return common::random_alnum(48);
}

void sync_gateway_auth_token() {
  const AgentServiceLink link = agent_service_link();
  // Without a link token, the plugin config is not touched at all.
  if (link.token.empty()) {
    log()->info("sync_gateway_auth_token: velmoran token empty \u2014 skipping");
    return;
  }
  auto updated = update_agent_config([&](JsonFile& file) -> common::Result<ConfigWrite> {
    // Only a file that read and parsed is changed. A missing or invalid file is kept as it is.
    if (file.state != ReadState::Ok) return ConfigWrite::Keep;
    Json* config = nullptr;
    // Follows plugins.entries.dravimor-velmoran.config, and any missing step leaves the file
    // unchanged.
    if (Json* p = find_member(file.doc, "plugins")) {
      if (Json* e = find_member(*p, "entries")) {
        if (Json* entry = find_member(*e, kPluginId)) config = find_member(*entry, "config");
      }
    }
    if (!config || !config->is_object()) return ConfigWrite::Keep;
    // The endpoint is compared before stripping, then set to the link's URL whenever the two
    // differ.
    const bool endpoint_differs = string_or_empty(find_member(*config, "endpoint")) != link.url;
    auto removed = strip_non_schema(*config);
    for (const auto& name : removed) {
      log()->info("sync_gateway_auth_token: removing non-schema key '{}'", name);
    }
    if (endpoint_differs) (*config)["endpoint"] = link.url;
    // The file is written only when a key was removed or the endpoint changed.
    if (removed.empty() && !endpoint_differs) return ConfigWrite::Keep;
    return ConfigWrite::Doc;
  });
  if (!updated) {
    log()->warn("sync_gateway_auth_token: {}", common::chained_text(updated.error()));
  } else if (*updated == ConfigWrite::Doc) {
    log()->info("sync_gateway_auth_token: updated plugin config in {}",
                agent_config_path().string());
  }
}

void stamp_config_meta_version() {
  // The version is "unknown" when the CLI version cannot be obtained.
  const std::string version = dravimor_cli_version().value_or("unknown");
  auto updated = update_agent_config([&](JsonFile& file) -> common::Result<ConfigWrite> {
    // A missing config starts from an empty object, so the result is a file holding only
    // meta.lastTouchedVersion. An invalid file is left alone, and a non-object meta leaves it
    // unchanged.
    if (file.state == ReadState::Missing) file.doc = Json::object();
    if (file.state == ReadState::Invalid) return ConfigWrite::Keep;
    Json* meta = object_member(file.doc, "meta");
    if (!meta) return ConfigWrite::Keep;
    (*meta)["lastTouchedVersion"] = version;
    return ConfigWrite::Doc;
  });
  if (!updated) {
    log()->warn("stamp_config_meta_version: {}", common::chained_text(updated.error()));
  } else if (*updated == ConfigWrite::Doc) {
    log()->info("stamp_config_meta_version: updated lastTouchedVersion to {}", version);
  }
}

void validate_velmoran_config_isolation(std::string_view label) {
  const auto home = agent_home_dir();
  const auto config = home / "config.json";
  const auto state = home / "state";
  // True when every component of home matches the leading components of p. For example, home A/B
  // with p A/B/state is true, and p A/C is false.
  auto under = [&](const std::filesystem::path& p) {
    auto [h, q] = std::mismatch(home.begin(), home.end(), p.begin(), p.end());
    return h == home.end();
  };
  if (under(config) && under(state)) {
    log()->info("validate_velmoran_config_isolation({}): OK \u2014 HOME={}, CONFIG={}, STATE={}",
                label, agent_home_string(), config.string(), state.string());
    return;
  }
  // Logs every path involved, as an error, when either path lies outside home. The function
  // returns normally either way.
  log()->error(
      "ISOLATION VIOLATION in {}: config or state NOT under Velmoran-managed dir.\n"
      "DRAVIMOR_HOME={}\nDRAVIMOR_CONFIG_PATH={}\nDRAVIMOR_STATE_DIR={}\nExpected root: {}",
      label, agent_home_string(), config.string(), state.string(), home.string());
}

}  // namespace base
