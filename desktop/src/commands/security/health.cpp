/*
 * Builds the guarded agent's health checklist and carries out the repair behind each checklist
 * button. gather reads the agent config, the auth profiles, a few files, the gateway probe and the
 * containment state into one Facts value. health_of turns those Facts, plus whether the service is
 * running, into JSON items shaped {ok, label, status, detail}. repair_system_component picks a
 * repair by component id; most repairs normalize or rewrite the config, or restart the service,
 * and then call gather or service_running again to decide whether `repaired` is true.
 */
#include "commands/security/health.h"

#include <system_error>

#include "app/app_handle.h"
#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/agent_platform.h"
#include "base/agent_platform/json_file.h"
#include "base/agent_platform/normalize.h"
#include "base/plugin/plugin_files.h"
#include "base/ports/gateway_probes.h"
#include "base/service/service_connection.h"
#include "base/service/service_supervisor.h"
#include "base/supervision/gateway_refresh.h"
#include "base/supervision/gateway_sandbox.h"
#include "base/supervision/supervision_clock.h"
#include "commands/security/logging.h"
#include "common/log.h"
#include "platform/app_folders.h"

namespace commands::security {

namespace {

using base::find_path;
using base::ReadState;
using common::Json;

// Uses the error_code overload, so a path that cannot be examined (for example, a permission
// error) counts as absent instead of throwing.
bool present(const std::filesystem::path& p) {
  std::error_code ec;
  auto status = std::filesystem::status(p, ec);
  return !ec && std::filesystem::exists(status);
}

// Only a real JSON boolean true passes; the string "true", the number 1 and a missing value all
// give false.
bool is_true(const Json* v) {
  return v && v->is_boolean() && v->get<bool>();
}
// Accepts only a JSON string with at least one character; an empty string or a non-string value
// gives false.
bool nonempty_text(const Json* v) {
  return v && v->is_string() && !v->get_ref<const std::string&>().empty();
}

// What the agent configuration and the files around it say, read once per check.
struct Facts {
  bool enabled = false;
  // Once gather finishes, this is true only when the plugin is also enabled.
  bool endpoint_set = false;
  std::string plugin_detail;
  bool token = false;
  std::string token_detail;
  bool mode = false;
  std::string mode_detail;
  bool service_config = false;
  bool credentials = false;
  std::string credentials_detail;
  bool hook_files = false;
  bool gateway_up = false;
  base::Containment containment;
};

// Which kinds of usable credential the auth profiles hold: a key of an "api_key" profile is
// an API key, not a sign-in.
struct ProfileCredentials {
  bool api_key = false;
  bool oauth = false;
};

// Returns both flags false when the file is missing or unparsable, or when "profiles" is not an
// object. The profile names are ignored; one usable profile of a kind is enough to set its flag.
ProfileCredentials profile_credentials() {
  ProfileCredentials found;
  auto file = base::read_json_file(base::agent_state_dir() / "agents" / "main" / "agent" /
                                   "auth-profiles.json");
  if (file.state != ReadState::Ok) return found;
  const Json* profiles = find_path(file.doc, {"profiles"});
  if (!profiles || !profiles->is_object()) return found;
  for (const auto& [key, p] : profiles->items()) {
    (void)key;
    const Json* type = base::find_member(p, "type");
    // A profile whose type is missing or not a string is skipped rather than treated as a failure.
    if (!type || !type->is_string()) continue;
    if (*type == "api_key" && nonempty_text(base::find_member(p, "key"))) found.api_key = true;
    if (*type == "oauth" && nonempty_text(base::find_member(p, "access"))) found.oauth = true;
  }
  return found;
}

Facts gather() {
  Facts f;
  auto config = base::read_json_file(base::agent_config_path());
  const bool parsed = config.state == ReadState::Ok;
  const Json& doc = config.doc;
  bool fail_closed = false;
  // The plugin fields are read only from a config that parsed; otherwise they keep their false
  // defaults.
  if (parsed) {
    f.enabled = is_true(find_path(doc, {"plugins", "entries", "dravimor-velmoran", "enabled"}));
    f.endpoint_set = nonempty_text(
        find_path(doc, {"plugins", "entries", "dravimor-velmoran", "config", "endpoint"}));
    fail_closed = is_true(
        find_path(doc, {"plugins", "entries", "dravimor-velmoran", "config", "failClosed"}));
  }
  // A missing file and an unreadable file get the same detail. Below that, the first unmet
  // condition wins: an enabled plugin with an endpoint but no failClosed key reports "failClosed
  // is false", because is_true(nullptr) is false.
  if (config.state == ReadState::Missing || config.state == ReadState::Unreadable) {
    f.plugin_detail = "Config file not found";
  } else if (config.state == ReadState::Invalid) {
    f.plugin_detail = "Config file is corrupted";
  } else if (!f.enabled) {
    f.plugin_detail = "Plugin is disabled in config";
  } else if (!f.endpoint_set) {
    f.plugin_detail = "Plugin enabled but endpoint missing";
  } else if (!fail_closed) {
    f.plugin_detail = "Plugin enabled but failClosed is false";
  } else {
    f.plugin_detail = "Plugin enabled with fail-closed protection";
  }
  // This runs after plugin_detail is chosen, so the detail still reflects the raw endpoint value,
  // while hook_item only sees an endpoint that belongs to an enabled plugin.
  f.endpoint_set = f.endpoint_set && f.enabled;

  f.token = parsed && nonempty_text(find_path(doc, {"gateway", "auth", "token"}));
  f.token_detail = f.token ? "Token configured" : "Gateway auth token missing";
  const Json* mode = parsed ? find_path(doc, {"gateway", "mode"}) : nullptr;
  f.mode = mode && mode->is_string();
  // The "Mode: " prefix is six characters long; the gateway_mode repair strips it with substr(6).
  f.mode_detail = f.mode ? "Mode: " + mode->get<std::string>() : "Gateway mode not set";

  f.service_config = present(base::velmoran_config_path());

  // Only the ANTHROPIC_API_KEY and OPENAI_API_KEY env entries of the config count, alongside any
  // api_key profile.
  bool key_in_config = parsed && (nonempty_text(find_path(doc, {"env", "ANTHROPIC_API_KEY"})) ||
                                  nonempty_text(find_path(doc, {"env", "OPENAI_API_KEY"})));
  const ProfileCredentials profile = profile_credentials();
  const bool api_key = key_in_config || profile.api_key;
  f.credentials = api_key || profile.oauth;
  // For example, an OPENAI_API_KEY in the config plus an oauth profile gives "AI provider
  // credential detected (API key + OAuth)".
  f.credentials_detail = f.credentials ? std::string("AI provider credential detected (") +
                                             (api_key && profile.oauth ? "API key + OAuth"
                                              : api_key                ? "API key"
                                                                       : "OAuth") +
                                             ")"
                                       : "No AI provider API key or OAuth token configured";
  f.hook_files = present(base::plugin_extension_dir() / "dist" / "index.js");
  // The gateway probe is separate from the service: callers pass the service's state as `up`.
  f.gateway_up = base::gateway_health_ok();
  f.containment = base::agent_containment();
  return f;
}

Json item(bool ok, const char* label, const char* status, const std::string& detail) {
  return Json{{"ok", ok}, {"label", label}, {"status", status}, {"detail", detail}};
}

Json containment_item(const base::Containment& c) {
  if (c.contained) {
    return item(true, "Agent Containment", "CONTAINED",
                "The gateway runs in a sandbox: it cannot see the service's or the app's data "
                "folders, nor signal their processes");
  }
  return item(false, "Agent Containment", "NOT CONTAINED",
              std::string(base::kNotContained) + ": " + c.reason);
}

// `up` is the policy service's state. An enabled plugin whose service is down reports FAIL-CLOSED,
// whatever the endpoint.
Json plugin_item(const Facts& f, bool up) {
  Json out;
  if (f.enabled && up) {
    out = item(true, "Velmoran Plugin", "ACTIVE", f.plugin_detail);
    out["sub_state"] = "active";
  } else if (f.enabled) {
    out = item(false, "Velmoran Plugin", "FAIL-CLOSED",
               "Plugin enabled but service unreachable \u2014 all tools blocked");
    out["sub_state"] = "fail_closed";
  } else {
    out = item(false, "Velmoran Plugin", "DISABLED", f.plugin_detail);
    out["sub_state"] = "disabled";
  }
  return out;
}

Json hook_item(const Facts& f, bool up) {
  constexpr const char* kLabel = "Plugin Hook Status";
  constexpr const char* kNotRegistered = "Plugin not enabled in config \u2014 hook cannot register";
  Json out;
  const char* sub = "disabled";
  // Each later branch drops the last condition of the one before it. For example, enabled with an
  // endpoint, service up, files present but gateway down lands in GATEWAY STOPPED, which still
  // counts as ok.
  if (f.enabled && f.endpoint_set && up && f.hook_files && f.gateway_up) {
    out = item(true, kLabel, "INTERCEPTING", "Velmoran is actively intercepting tool calls");
    sub = "intercepting";
  } else if (f.enabled && f.endpoint_set && up && f.hook_files) {
    // No gateway, no tool calls: nothing is intercepted, and nothing runs unchecked either.
    out = item(true, kLabel, "GATEWAY STOPPED",
               "The agent's gateway is not running, so there are no tool calls to intercept; "
               "the hook will load when it starts");
    sub = "gateway_stopped";
  } else if (f.enabled && f.endpoint_set && up) {
    out =
        item(false, kLabel, "MISSING FILES", "Plugin source files missing \u2014 hook cannot load");
    sub = "not_registered";
  } else if (f.enabled && f.endpoint_set) {
    out =
        item(false, kLabel, "FAIL-CLOSED",
             "Plugin hook not registered \u2014 fail-closed active, all tools blocked for safety");
    sub = "fail_closed";
  } else if (f.enabled) {
    out = item(false, kLabel, "NOT REGISTERED", kNotRegistered);
    // Enabled without an endpoint reports NOT REGISTERED either way; only sub_state records
    // whether the service is down.
    sub = up ? "not_registered" : "fail_closed";
  } else {
    out = item(false, kLabel, "NOT REGISTERED", kNotRegistered);
  }
  out["sub_state"] = sub;
  return out;
}

// Each entry is an item except service_running, which is a bare boolean.
Json health_of(const Facts& f, bool up) {
  return Json{
      {"velmoran_plugin", plugin_item(f, up)},
      {"plugin_hook", hook_item(f, up)},
      {"gateway_token",
       item(f.token, "Gateway Token", f.token ? "VALID" : "INVALID", f.token_detail)},
      {"gateway_mode", item(f.mode, "Gateway Mode", f.mode ? "SET" : "MISSING", f.mode_detail)},
      {"vault_access",
       item(f.service_config, "Vault Access", f.service_config ? "ACCESSIBLE" : "BLOCKED",
            f.service_config ? "Velmoran config accessible" : "Velmoran config file not found")},
      {"provider_config", item(f.credentials, "Provider Config",
                               f.credentials ? "DETECTED" : "MISSING", f.credentials_detail)},
      {"agent_containment", containment_item(f.containment)},
      {"service_running", up}};
}

Json repair_result(bool repaired, std::string message) {
  return Json{{"repaired", repaired}, {"message", std::move(message)}};
}

enum class Launch { Healthy, NotInTime, Failed };
struct LaunchOutcome {
  Launch launch;
  std::string error;
};
// Maps launch_service's result: an error becomes Failed with its chained text, true becomes
// Healthy, and false becomes NotInTime.
LaunchOutcome launch(app::App& app) {
  auto launched = base::launch_service(app);
  if (!launched) return {Launch::Failed, common::chained_text(launched.error())};
  return {*launched ? Launch::Healthy : Launch::NotInTime, {}};
}

Json repair_plugin(app::App& app) {
  base::normalize_dravimor_config();
  // The config is read again after normalizing; if the plugin is still not enabled, nothing else
  // is attempted.
  auto config = base::read_json_file(base::agent_config_path());
  if (config.state != ReadState::Ok ||
      !is_true(find_path(config.doc, {"plugins", "entries", "dravimor-velmoran", "enabled"}))) {
    return repair_result(false, "Failed to re-enable plugin \u2014 check config file permissions");
  }
  const auto started = std::chrono::steady_clock::now();
  constexpr std::int64_t kWaitMs = 5000;
  // Polls service_running about every 500 ms. It gives up once 5000 ms have passed since `started`
  // and only then relaunches the service.
  while (true) {
    if (base::service_running()) {
      return repair_result(true, "Plugin re-enabled, service confirmed running");
    }
    if (base::elapsed_ms(started) >= kWaitMs) break;
    base::pause(base::Millis(500));
  }
  log()->info("repair_system_component: config fixed but service down \u2014 restarting");
  auto outcome = launch(app);
  switch (outcome.launch) {
    case Launch::Healthy:
      return repair_result(true, "Plugin re-enabled, service restarted and confirmed healthy");
    case Launch::NotInTime:
      return repair_result(
          false, "Plugin re-enabled, service started but not yet responding \u2014 check logs");
    case Launch::Failed:
      break;
  }
  return repair_result(false, "Plugin re-enabled but service restart failed: " + outcome.error);
}

Json restart_service(app::App& app) {
  log()->info("repair_system_component: FAIL-CLOSED repair \u2014 restarting service only");
  (void)base::stop_service(app);
  base::pause(base::Millis(500));
  auto outcome = launch(app);
  switch (outcome.launch) {
    case Launch::Healthy:
      return repair_result(true, "Service restarted and confirmed healthy");
    case Launch::NotInTime:
      return repair_result(false, "Service started but not yet responding \u2014 check logs");
    case Launch::Failed:
      break;
  }
  return repair_result(false, "Service restart failed: " + outcome.error);
}

Json redeploy_plugin(app::App& app) {
  log()->info(
      "repair_system_component: plugin_hook repair \u2014 re-deploying plugin and restarting");
  // The plugin is staged and the config normalized before the restart, so the new service starts
  // from them.
  base::ensure_plugin_staged(app);
  base::normalize_dravimor_config();
  (void)base::stop_service(app);
  base::pause(base::Millis(500));
  auto outcome = launch(app);
  switch (outcome.launch) {
    case Launch::Healthy:
      break;
    case Launch::NotInTime:
      return repair_result(false, "Plugin re-deployed, service started but not yet responding");
    case Launch::Failed:
      return repair_result(false,
                           "Plugin re-deployed but service restart failed: " + outcome.error);
  }
  // The service answering says nothing about the hook: look again.
  auto hook = hook_item(gather(), base::service_running());
  if (hook["ok"] == true) {
    return repair_result(
        true, "Plugin re-deployed, service restarted \u2014 hook should now be registered");
  }
  return repair_result(false,
                       "Plugin re-deployed and service restarted, but the hook still cannot "
                       "register: " +
                           hook["detail"].get<std::string>());
}

}  // namespace

Json system_health_check() {
  auto facts = gather();
  return health_of(facts, base::service_running());
}

common::Result<Json> repair_system_component(app::App& app, const std::string& component,
                                             const GatewayRestart& restart_gateway) {
  log()->info("repair_system_component: repairing '{}'", component);
  if (component == "gateway_token") {
    // The token is captured before the sync, so the gateway is restarted only if its text actually
    // changed.
    const std::string before = base::read_gateway_token(base::agent_config_path());
    base::sync_gateway_auth_token();
    base::normalize_dravimor_config();
    if (!gather().token) {
      return repair_result(false, "Gateway auth token is still missing \u2014 check config.json");
    }
    // With no restart_gateway given, an empty base::GatewayRestart is passed on. Otherwise the
    // lambda captures `app` by reference for the call it makes.
    auto restarted = base::restart_gateway_after_change(
        "repair_system_component", "gateway token",
        base::read_gateway_token(base::agent_config_path()) != before,
        restart_gateway ? base::GatewayRestart([&] { return restart_gateway(app); })
                        : base::GatewayRestart());
    if (!restarted) {
      return repair_result(false,
                           "Gateway auth token regenerated, but the gateway restart "
                           "failed: " +
                               common::chained_text(restarted.error()));
    }
    // The result's value is true when the gateway was restarted and false when no restart was
    // made.
    if (*restarted) {
      return repair_result(true, "Gateway auth token regenerated and synced; gateway restarted");
    }
    return repair_result(true, "Gateway auth token regenerated and synced");
  }
  if (component == "gateway_mode") {
    base::normalize_dravimor_config();
    auto facts = gather();
    if (facts.mode) {
      // "Mode: <value>" -> the value the gateway will really use.
      return repair_result(true, "Gateway mode set to '" + facts.mode_detail.substr(6) + "'");
    }
    return repair_result(false, "Gateway mode is still not set \u2014 check config.json");
  }
  if (component == "vault_access") {
    std::error_code ec;
    // Errors from create_directories are dropped; the outcome depends only on whether the Velmoran
    // config file exists afterwards.
    std::filesystem::create_directories(platform::app_data_dir(), ec);
    if (present(base::velmoran_config_path())) {
      return repair_result(true, "Vault directory accessible");
    }
    return repair_result(false, "Created vault directory \u2014 service restart needed");
  }
  if (component == "velmoran_plugin") return repair_plugin(app);
  if (component == "velmoran_plugin_restart") return restart_service(app);
  if (component == "plugin_hook" || component == "plugin_hook_restart") {
    return redeploy_plugin(app);
  }
  // An unknown id is returned as an error Result, not as a {repaired: false} object.
  return common::Error{"Unknown component: " + component};
}

}  // namespace commands::security
