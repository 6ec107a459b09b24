/*
 * Runs the application's start-up sequence over a bundle of injected routines and always ends by
 * telling the pages the backend is ready. run_startup_task wraps the event sink to notice whether
 * backend-ready went out, then builds and runs a Task. The Task first wraps each routine with
 * guard, so a throwing step is logged and returns an error or default value. Task::run clears
 * ports and checks the pending update, then takes one of two paths. The short repair mode handles
 * a failed update that left the agent CLI uninstalled. Otherwise the main sequence runs: isolation
 * and plugin staging, workspace and memory files, post-upgrade validation, service steps, and a
 * tail that runs the version self-heal, checks the plugin hook, starts the gateway and emits
 * backend-ready. An empty routine is never called; its step is logged as unavailable and skipped.
 */
#include "commands/startup/startup_task.h"

#include <exception>
#include <optional>
#include <type_traits>

#include "app/webview_hooks.h"
#include "base/agent_platform/agent_file.h"
#include "base/agent_platform/agent_paths.h"
#include "base/events.h"
#include "base/ports/port_numbers.h"
#include "commands/startup/logging.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/time.h"

namespace commands::startup {

namespace {

using common::Json;

std::string prefixed(std::string_view text) {
  return std::string(app::kSetupLogPrefix) + std::string(text);
}

const char* flag(bool b) {
  return b ? "true" : "false";
}

// Every missing routine is reported through here, so the log names the step that was skipped.
void unavailable(std::string_view routine) {
  log()->warn("Startup: {} is not available in this build \u2014 step skipped", routine);
}

// Runs a routine that returns nothing, or says it is missing.
void call(const std::function<void()>& fn, std::string_view name) {
  if (fn) {
    fn();
  } else {
    unavailable(name);
  }
}

// Detects common::Result<T> return types, so guard can turn a caught exception into an Error
// rather than a default value.
template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<common::Result<T>> : std::true_type {};

// A step that throws is logged and counts as failed; the task goes on to "backend-ready".
template <typename R, typename... A>
void guard(std::function<R(A...)>& fn, const char* name) {
  // Empty routines stay empty, so the callers' checks still treat them as unavailable rather than
  // as guarded no-ops.
  if (!fn) return;
  // The original callable moves into the wrapper, which replaces it in the same slot; arguments
  // are passed by value, as the signature declares.
  fn = [inner = std::move(fn), name](A... args) -> R {
    std::string why;
    try {
      return inner(args...);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      why = "unknown exception";
    }
    log()->error("Startup: {} failed: {}", name, why);
    // A Result routine gets an Error naming the step. Another non-void routine gets a
    // value-initialised R: a throwing get_setup_status reads as nothing installed, and a throwing
    // agent_home_dir gives an empty path. A void routine just returns.
    if constexpr (IsResult<R>::value) {
      return common::Error{std::string(name) + " failed: " + why};
    } else if constexpr (!std::is_void_v<R>) {
      return R{};
    }
  };
}

// Every slot except emit is wrapped, so an exception from the sink itself goes past these guards
// to run_startup_task's catch.
StartupRoutines guarded(StartupRoutines r) {
  guard(r.suppress_dravimor_autostart, "suppress_dravimor_autostart");
  guard(r.disable_standalone_dravimor_gateway, "disable_standalone_dravimor_gateway");
  guard(r.register_autostart, "register_autostart");
  guard(r.kill_orphans_on_ports, "kill_orphans_on_ports");
  guard(r.apply_pending_dravimor_update, "apply_pending_dravimor_update");
  guard(r.read_update_status_outcome, "read_update_status_outcome");
  guard(r.get_setup_status, "get_setup_status");
  guard(r.set_update_status_idle, "set_update_status_idle");
  guard(r.inject_vault_env_to_config, "inject_vault_env_to_config");
  guard(r.validate_velmoran_config_isolation, "validate_velmoran_config_isolation");
  guard(r.ensure_plugin_staged, "ensure_plugin_staged");
  guard(r.kill_rogue_dravimor, "kill_rogue_dravimor");
  guard(r.deploy_hatching_templates, "deploy_hatching_templates");
  guard(r.agent_home_dir, "agent_home_dir");
  guard(r.generate_tamsk_md, "generate_tamsk_md");
  guard(r.ensure_agents_md_tamsk_pointer, "ensure_agents_md_tamsk_pointer");
  guard(r.ensure_memory_inbox, "ensure_memory_inbox");
  guard(r.import_memory_inbox, "import_memory_inbox");
  guard(r.sync_memory_to_workspace, "sync_memory_to_workspace");
  guard(r.ensure_service_running, "ensure_service_running");
  guard(r.verify_service_compatibility, "verify_service_compatibility");
  guard(r.set_velmoran_mode, "set_velmoran_mode");
  guard(r.normalize_dravimor_config, "normalize_dravimor_config");
  guard(r.inject_models_json, "inject_models_json");
  guard(r.sync_gateway_auth_token, "sync_gateway_auth_token");
  guard(r.sync_vault_to_auth_profiles, "sync_vault_to_auth_profiles");
  guard(r.check_stale_rules, "check_stale_rules");
  guard(r.remap_stale_rules, "remap_stale_rules");
  guard(r.load_velmoran_config, "load_velmoran_config");
  guard(r.service_get, "service_get");
  guard(r.migrate_rule_precedences_v2, "migrate_rule_precedences_v2");
  guard(r.apply_fresh_install_defaults, "apply_fresh_install_defaults");
  guard(r.spawn_velmoran_watchdog, "spawn_velmoran_watchdog");
  guard(r.version_check_and_self_heal, "version_check_and_self_heal");
  guard(r.plugin_extension_dir, "plugin_extension_dir");
  guard(r.service_running, "service_running");
  guard(r.start_gateway, "start_gateway");
  guard(r.pause, "pause");
  return r;
}

class Task {
 public:
  // Guards a copy, leaving the caller's routines untouched.
  explicit Task(const StartupRoutines& r) : r_(guarded(r)) {}

  void run() {
    call(r_.suppress_dravimor_autostart, "suppress_dravimor_autostart");
    call(r_.disable_standalone_dravimor_gateway, "disable_standalone_dravimor_gateway");
    call(r_.register_autostart, "register_autostart");
    // The defaults in kProductPorts are passed; the real routine maps them to the configured ports
    // before killing anything.
    kill_orphans({base::kProductPorts.begin(), base::kProductPorts.end()});
    // Repair mode replaces the whole main sequence, including the service steps, self-heal and
    // gateway start, and sends its own backend-ready.
    if (update_left_agent_broken()) {
      repair_mode();
      return;
    }
    main_sequence();
  }

 private:
  template <base::PageEvent E>
  void emit(const E& event) const {
    base::emit(r_.emit, event);
  }

  void kill_orphans(const std::vector<std::uint16_t>& ports) const {
    if (r_.kill_orphans_on_ports) {
      r_.kill_orphans_on_ports(ports);
    } else {
      unavailable("kill_orphans_on_ports");
    }
  }

  // Steps 3 to 7: true when the task must go into repair mode.
  bool update_left_agent_broken() {
    // Continues when the pending update was applied, when no failed update is on record, or when
    // the agent CLI is still installed after one. Only a failed update that left the CLI
    // uninstalled returns true, and a missing routine anywhere here also means continue.
    bool applied = false;
    if (r_.apply_pending_dravimor_update) {
      applied = r_.apply_pending_dravimor_update();
    } else {
      unavailable("apply_pending_dravimor_update");
    }
    if (applied) {
      log()->info("Startup: pending Dravimor update applied successfully");
      call(r_.inject_vault_env_to_config, "inject_vault_env_to_config");
      return false;
    }
    if (!r_.read_update_status_outcome) {
      unavailable("read_update_status_outcome");
      return false;
    }
    // A truthy outcome means the previous update failed; anything else continues with the normal
    // start.
    if (!r_.read_update_status_outcome()) return false;
    if (!r_.get_setup_status) {
      unavailable("get_setup_status");
      return false;
    }
    // Kept in first_status_, because repair_mode reports the node and plugin flags from this
    // reading.
    first_status_ = r_.get_setup_status();
    if (first_status_.dravimor_installed) {
      log()->info(
          "Startup: previous update failed but dravimor is still installed \u2014 clearing failed "
          "status and continuing");
      // The failed status is cleared, and the start goes on as if no update had failed.
      call(r_.set_update_status_idle, "set_update_status_idle");
      return false;
    }
    log()->warn("Startup: update failed AND dravimor is broken \u2014 entering repair mode");
    return true;
  }

  void validate_isolation() const {
    if (r_.validate_velmoran_config_isolation) {
      r_.validate_velmoran_config_isolation("startup");
    } else {
      unavailable("validate_velmoran_config_isolation");
    }
  }

  // Runs only isolation, plugin staging and the watchdog. The CLI is reported as missing, and
  // backend-ready says the service is down and the update failed.
  void repair_mode() const {
    validate_isolation();
    call(r_.ensure_plugin_staged, "ensure_plugin_staged");
    emit(base::PostUpgradeRepairNeeded{.node = first_status_.node_installed,
                                       .dravimor = false,
                                       .plugin = first_status_.plugin_installed,
                                       .update_related = true});
    call(r_.spawn_velmoran_watchdog, "spawn_velmoran_watchdog");
    emit(base::BackendReady{.service_up = false, .update_failed = true});
  }

  void main_sequence() {
    validate_isolation();
    call(r_.ensure_plugin_staged, "ensure_plugin_staged");
    call(r_.kill_rogue_dravimor, "kill_rogue_dravimor");
    // The standalone gateway is disabled a second time here, after rogue processes are killed.
    call(r_.disable_standalone_dravimor_gateway, "disable_standalone_dravimor_gateway");
    call(r_.deploy_hatching_templates, "deploy_hatching_templates");
    ensure_tamsk_md_exists();
    call(r_.ensure_memory_inbox, "ensure_memory_inbox");
    call(r_.import_memory_inbox, "import_memory_inbox");
    call(r_.sync_memory_to_workspace, "sync_memory_to_workspace");
    // Validation only emits an event for the pages; it never stops the sequence.
    post_upgrade_validation();
    service_steps();
    tail();
  }

  void ensure_tamsk_md_exists() const {
    if (!r_.agent_home_dir) {
      unavailable("agent_home_dir");
      return;
    }
    // When a guarded agent_home_dir threw, the empty path makes this the relative path
    // "workspace".
    const auto workspace = r_.agent_home_dir() / "workspace";
    common::FileFault fault = common::FileFault::None;
    // The fault separates a missing file from one that exists but cannot be opened as an agent
    // file.
    auto present = base::open_agent_file(workspace / "TAMSK.MD", &fault);
    if (!present && fault != common::FileFault::Missing) {
      // A link or a pipe in its place is replaced by the generated file, never read.
      log()->warn("ensure_tamsk_md_exists: {}", common::chained_text(present.error()));
    }
    // Any failure to open, whether the file is missing or not, leads to regeneration.
    if (!present) {
      log()->info("ensure_tamsk_md_exists: TAMSK.MD missing \u2014 generating from static content");
      if (!r_.generate_tamsk_md) {
        unavailable("generate_tamsk_md");
      } else if (auto generated = r_.generate_tamsk_md()) {
        log()->info("ensure_tamsk_md_exists: generated TAMSK.MD");
      } else {
        log()->warn("ensure_tamsk_md_exists: failed \u2014 {}",
                    common::chained_text(generated.error()));
      }
    }
    // The AGENTS.md pointer is ensured whether or not TAMSK.MD was generated.
    if (r_.ensure_agents_md_tamsk_pointer) {
      r_.ensure_agents_md_tamsk_pointer(workspace / "AGENTS.md");
    } else {
      unavailable("ensure_agents_md_tamsk_pointer");
    }
  }

  void post_upgrade_validation() const {
    if (!r_.get_setup_status) {
      unavailable("get_setup_status");
      return;
    }
    auto s = r_.get_setup_status();
    if (s.node_installed && s.dravimor_installed && s.plugin_installed) {
      log()->info("Post-upgrade validation passed: node, dravimor, plugin all present");
      return;
    }
    log()->warn("Post-upgrade validation failed: node={}, dravimor={}, plugin={}",
                flag(s.node_installed), flag(s.dravimor_installed), flag(s.plugin_installed));
    emit(base::PostUpgradeRepairNeeded{.node = s.node_installed,
                                       .dravimor = s.dravimor_installed,
                                       .plugin = s.plugin_installed,
                                       .update_related = false});
  }

  // Steps 13 to 17; each returns early to the tail.
  void service_steps() {
    // Without a running service the later steps are skipped: compatibility, mode, normalisation,
    // the invariant check and the vault syncs. The tail still runs.
    if (!r_.ensure_service_running) {
      unavailable("ensure_service_running");
      return;
    }
    if (auto running = r_.ensure_service_running(); !running) {
      log()->warn("Could not auto-start velmoran service: {}",
                  common::chained_text(running.error()));
      return;
    }
    log()->info(prefixed("velmoran-service auto-started"));

    // Holds the error text when the check fails; a missing verify routine counts as compatible.
    std::optional<std::string> incompatible;
    if (!r_.verify_service_compatibility) {
      unavailable("verify_service_compatibility");
    } else if (auto compatible = r_.verify_service_compatibility(); !compatible) {
      log()->warn("Service compatibility check failed: {}",
                  common::chained_text(compatible.error()));
      incompatible = common::chained_text(compatible.error());
    }
    if (incompatible) {
      // Rules written to, or a mode set on, a service of another release may not mean what we
      // meant; the version check later replaces that service.
      log()->warn(
          "Startup: the service is incompatible \u2014 skipping the protection mode, stale-rule "
          "remap and default-rule seeding");
      emit(base::VelmoranState{"startup_service_steps_skipped",
                               {{"reason", "service_incompatible"}, {"error", *incompatible}}});
    } else if (r_.set_velmoran_mode) {
      r_.set_velmoran_mode("velmoran");
    } else {
      unavailable("set_velmoran_mode");
    }
    // Normalisation, models injection and token sync run even against an incompatible service;
    // only the mode, stale-rule remap and default seeding are held back.
    call(r_.normalize_dravimor_config, "normalize_dravimor_config");
    call(r_.inject_models_json, "inject_models_json");
    call(r_.sync_gateway_auth_token, "sync_gateway_auth_token");
    startup_invariant_check();
    if (incompatible) return;
    auto_remap_stale_rules();
    auto_seed_defaults_if_needed();
  }

  // On failure why receives the reason, either the read error's chain or "not JSON" when lenient
  // parsing fails. The only caller checks agent_home_dir first.
  std::optional<Json> read_agent_config(std::string& why) const {
    auto path = r_.agent_home_dir() / "config.json";
    auto text = base::read_agent_file(path);
    if (!text) {
      why = common::chained_text(text.error());
      return std::nullopt;
    }
    auto parsed = common::parse_lenient(*text);
    if (!parsed) why = "not JSON";
    return parsed;
  }

  // True only for a non-empty string at gateway.auth.token; a number or an empty string counts as
  // missing.
  static bool has_gateway_token(const Json& config) {
    const Json* token = nullptr;
    if (config.is_object() && config.contains("gateway") && config["gateway"].is_object() &&
        config["gateway"].contains("auth") && config["gateway"]["auth"].is_object() &&
        config["gateway"]["auth"].contains("token")) {
      token = &config["gateway"]["auth"]["token"];
    }
    return token && token->is_string() && !token->get_ref<const std::string&>().empty();
  }

  // Checks two invariants in the agent config, the gateway token and the plugin entry's enabled
  // flag, and lets normalize_dravimor_config repair them. The repairs go out in one StartupRepairs
  // event with a UTC timestamp.
  void startup_invariant_check() const {
    log()->info("startup_invariant_check: running fresh-install invariants");
    std::vector<std::string> repairs;
    if (!r_.agent_home_dir) {
      unavailable("agent_home_dir");
      return;
    }
    log()->info("startup_invariant_check: canonical home = {}",
                base::path_text(r_.agent_home_dir()));
    std::string why;
    auto config = read_agent_config(why);
    if (config) {
      // The gateway mode is only logged, never checked.
      std::string mode = "(unset)";
      const bool auth_token = has_gateway_token(*config);
      bool plugin_enabled = false;
      if (config->is_object()) {
        auto gw = config->find("gateway");
        if (gw != config->end() && gw->is_object()) {
          if (auto m = gw->find("mode"); m != gw->end() && m->is_string()) mode = *m;
        }
        auto plugins = config->find("plugins");
        if (plugins != config->end() && plugins->is_object()) {
          auto entries = plugins->find("entries");
          if (entries != plugins->end() && entries->is_object()) {
            auto entry = entries->find("dravimor-velmoran");
            if (entry != entries->end() && entry->is_object()) {
              auto enabled = entry->find("enabled");
              // Only a boolean true passes: an enabled value of "yes" or 1, or no entry at all,
              // counts as disabled.
              plugin_enabled =
                  enabled != entry->end() && enabled->is_boolean() && enabled->get<bool>();
            }
          }
        }
      }
      log()->info("startup_invariant_check: gateway.mode={}, auth_token={}, plugin_enabled={}",
                  mode, flag(auth_token), flag(plugin_enabled));
      if (!auth_token) {
        // The normaliser fills the token from the service's; the repair is only claimed when
        // the token is there afterwards.
        call(r_.normalize_dravimor_config, "normalize_dravimor_config");
        std::string again;
        auto after = read_agent_config(again);
        if (after && has_gateway_token(*after)) {
          repairs.emplace_back(
              "gateway.auth.token was missing \u2014 generated from velmoran service token");
        } else {
          log()->warn("startup_invariant_check: gateway.auth.token is still missing");
        }
      }
      // When both invariants fail, normalisation runs twice.
      if (!plugin_enabled) {
        log()->info(
            "startup_invariant_check: CRITICAL \u2014 plugin disabled, running normalize to fix");
        call(r_.normalize_dravimor_config, "normalize_dravimor_config");
        repairs.emplace_back(
            "dravimor-velmoran plugin was disabled \u2014 re-enabled by startup invariant");
      }
    }
    // The vault syncs run whether or not the config could be read.
    call(r_.sync_vault_to_auth_profiles, "sync_vault_to_auth_profiles");
    call(r_.inject_vault_env_to_config, "inject_vault_env_to_config");
    // An unreadable config is logged only after the vault steps, and no repairs event is sent.
    if (!config) {
      log()->warn(
          "startup_invariant_check: config.json could not be read ({}) \u2014 invariants "
          "not checked",
          why);
      return;
    }
    if (repairs.empty()) {
      log()->info("startup_invariant_check: all invariants passed");
      return;
    }
    log()->info("startup_invariant_check: {} repairs applied", repairs.size());
    emit(base::StartupRepairs{std::move(repairs),
                              common::to_rfc3339(common::now_utc(), common::Offset::PlusZero)});
  }

  // Reads a non-negative integer count. A missing key, a float, a string or a negative number all
  // give 0, so -3 gives 0 and 2.0 gives 0.
  static std::uint64_t count_of(const Json& report, const char* key) {
    if (!report.is_object()) return 0;
    auto it = report.find(key);
    if (it == report.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }

  void auto_remap_stale_rules() const {
    if (!r_.check_stale_rules) {
      unavailable("check_stale_rules");
      return;
    }
    auto report = r_.check_stale_rules();
    if (!report) {
      log()->warn("auto_remap_stale_rules: check failed: {}", common::chained_text(report.error()));
      return;
    }
    // Only has_stale set to boolean true leads to a remap; the length of stale_rules is only
    // logged.
    auto has = report->is_object() ? report->find("has_stale") : report->end();
    if (!report->is_object() || has == report->end() || !has->is_boolean() || !has->get<bool>()) {
      log()->info("auto_remap_stale_rules: no stale rules found");
      return;
    }
    auto stale = report->find("stale_rules");
    std::size_t n = stale != report->end() && stale->is_array() ? stale->size() : 0;
    log()->info("auto_remap_stale_rules: found {} stale rule(s) \u2014 auto-remapping", n);
    if (!r_.remap_stale_rules) {
      unavailable("remap_stale_rules");
      return;
    }
    auto remapped = r_.remap_stale_rules();
    if (!remapped) {
      log()->warn("auto_remap_stale_rules: remap failed: {}",
                  common::chained_text(remapped.error()));
      return;
    }
    auto re = count_of(*remapped, "remapped_count");
    auto del = count_of(*remapped, "deleted_count");
    auto dis = count_of(*remapped, "disabled_count");
    log()->info("auto_remap_stale_rules: remapped={}, deleted={}, disabled={}", re, del, dis);
    // A rule switched off behind the user's back must be told, with what it covered.
    if (re + del + dis != 0) {
      // Example: 2 remapped, 0 deleted and 0 disabled still emits the event, with disabled_rules
      // sent as given or as an empty array when absent.
      auto listed = remapped->is_object() ? remapped->find("disabled_rules") : remapped->end();
      Json rules = listed != remapped->end() && listed->is_array() ? *listed : Json::array();
      emit(base::StaleRulesAutoFixed{re, del, dis, std::move(rules)});
    }
  }

  void migrate() const { call(r_.migrate_rule_precedences_v2, "migrate_rule_precedences_v2"); }

  void auto_seed_defaults_if_needed() const {
    // Both routines are needed; if either is missing the log names load_velmoran_config as the
    // skipped step.
    if (!r_.load_velmoran_config || !r_.service_get) {
      unavailable("load_velmoran_config");
      return;
    }
    auto connection = r_.load_velmoran_config();
    if (connection.token.empty()) {
      log()->info("auto_seed_defaults_if_needed: no velmoran token \u2014 skip");
      return;
    }
    // Only a real rule list may lead to seeding: an error answer is not "no rules".
    std::optional<Json> rules;
    bool only_transport_failures = true;
    // Up to six attempts, each miss followed by a 5-second pause, so about 30 seconds of pauses at
    // worst; the loop stops at the first real rule list.
    for (int attempt = 1; attempt <= 6 && !rules; ++attempt) {
      auto response = r_.service_get(connection, "/api/rules");
      if (!response.answered()) {
        log()->warn("auto_seed_defaults_if_needed: attempt {}/6 GET /api/rules failed: {}", attempt,
                    response.error);
      } else {
        // Any HTTP answer, even an error status, changes the final message from "unreachable" to
        // "no rule list".
        only_transport_failures = false;
        if (!response.success()) {
          log()->warn("auto_seed_defaults_if_needed: attempt {}/6 GET /api/rules returned {}",
                      attempt, common::status_with_reason(response.status));
        } else {
          auto body = common::parse_lenient(response.body);
          // A success body that cannot be parsed ends the step at once, with no retry and no
          // seeding.
          if (!body) return;
          auto list = body->is_object() ? body->find("rules") : body->end();
          if (body->is_object() && list != body->end() && list->is_array()) {
            rules = *list;
            break;
          }
          log()->warn(
              "auto_seed_defaults_if_needed: attempt {}/6 GET /api/rules answered without a rule "
              "list",
              attempt);
        }
      }
      if (r_.pause) r_.pause(base::Millis(5000));
    }
    if (!rules) {
      log()->warn(only_transport_failures
                      ? "auto_seed_defaults_if_needed: service unreachable after 6 attempts "
                        "\u2014 skip"
                      : "auto_seed_defaults_if_needed: no rule list after 6 attempts \u2014 skip");
      return;
    }
    // Any rule whose id starts with "toggle-" means the defaults exist, so only the precedence
    // migration runs. An id of "toggle-net" skips seeding, but "net-toggle" does not.
    for (const auto& rule : *rules) {
      if (!rule.is_object()) continue;
      auto id = rule.find("id");
      if (id != rule.end() && id->is_string() &&
          id->get_ref<const std::string&>().starts_with("toggle-")) {
        log()->info(
            "auto_seed_defaults_if_needed: toggle rules already exist \u2014 running precedence "
            "migration");
        migrate();
        return;
      }
    }
    log()->info(
        "auto_seed_defaults_if_needed: no toggle rules found \u2014 seeding fresh install "
        "defaults");
    if (!r_.apply_fresh_install_defaults) {
      unavailable("apply_fresh_install_defaults");
    } else if (auto seeded = r_.apply_fresh_install_defaults()) {
      log()->info("auto_seed_defaults_if_needed: defaults seeded successfully");
    } else {
      log()->warn("auto_seed_defaults_if_needed: failed to seed defaults: {}",
                  common::chained_text(seeded.error()));
    }
    // The migration runs after seeding as well, whether the seeding succeeded or not.
    migrate();
  }

  // The watchdog spawn comes before the version self-heal; the self-heal's report goes unchanged
  // into backend-ready.
  void tail() const {
    call(r_.spawn_velmoran_watchdog, "spawn_velmoran_watchdog");
    Json version_report;
    if (r_.version_check_and_self_heal) {
      version_report = r_.version_check_and_self_heal();
    } else {
      // The skipped step is logged as version_consistency_check, not by the slot's name.
      unavailable("version_consistency_check");
    }

    bool plugin_hook_ok = false;
    if (!r_.plugin_extension_dir) {
      unavailable("plugin_extension_dir");
    } else {
      auto dir = r_.plugin_extension_dir();
      std::error_code ec;
      // The hook counts as present only when dist/index.js exists under the extension folder; a
      // failed status call counts as missing.
      auto status = std::filesystem::status(dir / "dist" / "index.js", ec);
      plugin_hook_ok = !ec && std::filesystem::exists(status);
      auto text = base::path_text(dir);
      if (plugin_hook_ok) {
        log()->info("Plugin hook verified: dist/index.js present at {}", text);
      } else {
        log()->error(
            "CRITICAL: Velmoran plugin hook not registered \u2014 plugin files missing at {}. "
            "Enforcing fail-closed.",
            text);
        // With no plugin_extension_dir routine, plugin_hook_ok stays false but no PluginHookFailed
        // event is sent.
        emit(base::PluginHookFailed{"plugin_files_missing", text});
      }
    }

    // The gateway is tried only when the service reports running. True means started, false means
    // a start is already under way, and an error is only logged.
    const bool service_up = r_.service_running ? r_.service_running() : false;
    bool gateway_up = false;
    if (service_up) {
      log()->info(prefixed("auto-starting gateway from backend"));
      if (!r_.start_gateway) {
        unavailable("start_gateway");
      } else if (auto started = r_.start_gateway(); !started) {
        log()->warn(prefixed("gateway auto-start failed: ") +
                    common::chained_text(started.error()));
      } else if (*started) {
        log()->info(prefixed("gateway auto-started successfully"));
        gateway_up = true;
      } else {
        log()->info(prefixed("gateway start returned false (already starting)"));
      }
    }
    log()->info("{}emitting backend-ready (service_up={}, gateway_up={})", app::kSetupLogPrefix,
                flag(service_up), flag(gateway_up));
    // The main path sends backend-ready here; repair mode sends its own instead.
    emit(base::BackendReady{.service_up = service_up,
                            .gateway_up = gateway_up,
                            .version_check = version_report,
                            .plugin_hook_ok = plugin_hook_ok});
  }

  // Holds the guarded copies. first_status_ is filled only when a failed update is found, and only
  // repair_mode reads it.
  const StartupRoutines r_;
  SetupFlags first_status_;
};

}  // namespace

void run_startup_task(const StartupRoutines& routines) {
  // The pages wait for "backend-ready" whatever went wrong on the way.
  bool ready_sent = false;
  // The sink marks backend-ready before forwarding, so the event counts as sent even when the
  // forward throws; ready_sent lives only for this call, as does r.
  base::EventSink sink = [&ready_sent, emit = routines.emit](std::string_view name,
                                                             const common::Json& payload) {
    if (name == base::BackendReady::kName) ready_sent = true;
    if (emit) emit(name, payload);
  };
  StartupRoutines r = routines;
  r.emit = sink;
  try {
    Task(r).run();
  } catch (const std::exception& e) {
    log()->error("Startup: the start-up task stopped: {}", e.what());
  } catch (...) {
    log()->error("Startup: the start-up task stopped with an unknown exception");
  }
  // When the task stopped before sending backend-ready, it is sent here with default fields, for
  // example after an exception from the sink or from an unguarded step.
  if (!ready_sent) base::emit(r.emit, base::BackendReady{});
}

}  // namespace commands::startup
