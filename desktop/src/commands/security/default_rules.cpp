/*
 * Builds and sends the policy service's default rule set and keeps related settings in line.
 * apply_defaults_keeping prepares the agent's workspace, applies the balanced preset, posts each
 * rule from default_rule_set, then runs the installed bootstrap writer. Toggle rules carry forward
 * the on/off state held in a ToggleStates map, which is read from the service's stored rules or
 * given by the caller. migrate_rule_precedences_v2 lists the rules once and rewrites the
 * precedence of named rules, counting outcomes in a PrecedenceMigration. The bootstrap writer is
 * process-wide state held in a Guarded static and set through set_bootstrap_writer.
 */
#include <array>
#include <system_error>

#include "base/agent_platform/agent_platform.h"
#include "base/guarded.h"
#include "commands/security/logging.h"
#include "commands/security/policy_rules.h"
#include "common/beneath.h"
#include "common/log.h"
#include "common/text.h"

namespace commands::security {

namespace {

using common::Json;

// One user-switchable allow rule posted at precedence 500. Its id is also the key looked up in
// ToggleStates.
struct Toggle {
  const char* id;
  const char* action_type;
  const char* tool_name;  // nullptr: no tool restriction
  const char* label;
};

// The service folds delete and rename into exec and mkdir into fs_write; without the tool
// restriction these three toggles would allow every command or every write.
constexpr std::array<Toggle, 12> kAdvancedToggles = {{
    {"toggle-adv-exec", "exec", nullptr, "Execute"},
    {"toggle-adv-fs-read", "fs_read", nullptr, "Read (global)"},
    {"toggle-adv-fs-write", "fs_write", nullptr, "Write (global)"},
    {"toggle-adv-fs-delete", "fs_delete", "fs_delete", "Delete"},
    {"toggle-adv-fs-rename", "fs_rename", "fs_rename", "Rename"},
    {"toggle-adv-fs-mkdir", "fs_mkdir", "fs_mkdir", "Mkdir"},
    {"toggle-adv-channel", "channel", nullptr, "Messaging"},
    {"toggle-adv-agent-spawn", "agent_spawn", nullptr, "Agent Spawn"},
    {"toggle-adv-config-change", "config_change", nullptr, "Config Change"},
    {"toggle-adv-secrets-use", "secrets_use", nullptr, "Secrets Use"},
    {"toggle-adv-persistence", "persistence", nullptr, "Persistence"},
    {"toggle-adv-unknown", "unknown", nullptr, "Unknown Tools"},
}};

// Both web tools share the net_connect action and differ only by tool_name.
constexpr std::array<Toggle, 2> kWebToggles = {{
    {"toggle-websearch", "net_connect", "web_search", "Web Search"},
    {"toggle-webfetch", "net_connect", "web_fetch", "Web Search"},
}};

// toggle-agents has no tool restriction, so when switched on it allows every agent_spawn.
constexpr std::array<Toggle, 6> kToolToggles = {{
    {"toggle-tts", "unknown", "tts", "Text-to-Speech"},
    {"toggle-canvas", "unknown", "canvas", "Canvas"},
    {"toggle-browser", "net_connect", "browser", "Browser"},
    {"toggle-agents", "agent_spawn", nullptr, "Agents"},
    {"toggle-docs-image", "unknown", "image", "Image & PDF Analysis (image)"},
    {"toggle-docs-pdf", "unknown", "pdf", "Image & PDF Analysis (pdf)"},
}};

// Each of these actions is denied inside the workspace's .dravimor folder at precedence 600, above
// the 550 and 500 allow rules posted here.
constexpr std::array<const char*, 3> kProtectedActions = {"fs_read", "fs_write", "exec"};

// migrate_rule_precedences_v2 sets these ids to 550 and the next list to 500. An id absent from
// the service counts as not found, not failed.
constexpr std::array<const char*, 6> kPrecedence550Ids = {
    "default-workspace-read", "default-workspace-write", "default:readonly-dravimor",
    "default:workspace-exec", "cron-state-read",         "cron-state-write"};
constexpr std::array<const char*, 8> kPrecedence500Ids = {
    "default-cron-exec",    "preset-safe-read", "preset-balanced-read", "preset-balanced-write",
    "preset-balanced-exec", "preset-full-read", "preset-full-write",    "preset-full-exec"};

// Every rule applies to all subjects ("*"); target_spec narrows it by path_glob or tool_name.
Json rule(const std::string& id, bool enabled, const char* effect, const char* action_type,
          Json target_spec, int precedence, const std::string& notes) {
  return Json{{"id", id},
              {"enabled", enabled},
              {"effect", effect},
              {"action_type", action_type},
              {"subject", "*"},
              {"target_spec", std::move(target_spec)},
              {"precedence", precedence},
              {"notes", notes}};
}

// A toggle is enabled only if keep maps its id to true, so an id absent from keep comes out
// disabled. With no tool_name, target_spec is an empty object.
Json toggle_rule(const Toggle& t, const std::string& notes, const ToggleStates& keep) {
  Json spec = Json::object();
  if (t.tool_name) spec["tool_name"] = t.tool_name;
  auto kept = keep.find(t.id);
  bool enabled = kept != keep.end() && kept->second;
  return rule(t.id, enabled, "allow", t.action_type, std::move(spec), 500, notes);
}

// Resolved through the user's own links; a path that cannot be resolved is used as built.
std::string rule_path_text(const std::filesystem::path& dir) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(dir, ec);
  // If canonical fails, for instance because the folder does not exist, the path is used as given.
  // Backslashes become slashes so globs use one separator: C:\home\agent becomes C:/home/agent.
  std::string text = common::lossy_utf8((ec ? dir : resolved).string());
  for (char& ch : text) {
    if (ch == '\\') ch = '/';
  }
  return text;
}

// A function-local static, so the holder exists on first use whatever the order of initialization.
// set_bootstrap_writer fills it, and apply_defaults_keeping takes a copy.
base::Guarded<BootstrapWriter>& bootstrap_writer() {
  static base::Guarded<BootstrapWriter> writer;
  return writer;
}

// The enabled state of every stored toggle; empty when the list cannot be had (the toggles are
// then sent switched off, which only narrows).
ToggleStates stored_toggles(const base::VelmoranConnection& connection) {
  auto rules = base::fetch_list(connection, "/api/rules", "rules", "Failed to list rules",
                                std::chrono::seconds(5));
  // A list failure is logged and yields an empty map rather than an error, so the defaults are
  // still applied.
  if (!rules) {
    log()->warn("apply_fresh_install_defaults: toggles cannot be kept: {}",
                common::chained_text(rules.error()));
    return {};
  }
  return toggle_states_of(*rules);
}

// Runs in this order: workspace, preset, rules, bootstrap writer. Only an empty token or a failure
// to prepare the home or workspace returns an error. Preset and writer failures are only logged,
// the post results are not inspected, and the answer is still {ok: true}.
common::Result<Json> apply_defaults_keeping(const RuleServiceTarget& target,
                                            const ToggleStates& keep) {
  const auto& connection = target.connection;
  if (connection.token.empty()) return common::Error{"Velmoran service not configured yet"};
  // The workspace is the agent's to replace: a link there must not widen what the rules
  // allow, so it is made beneath the home and named from the home's resolved path.
  auto home = common::make_base(target.agent_home);
  if (!home) return common::caused_by("Cannot prepare the agent's home", home.error());
  // The workspace is created beneath the home base with mode 0700, so only its owner can use it.
  if (auto made = common::make_dirs_beneath(*home, "workspace", 0700); !made) {
    return common::caused_by("Cannot prepare the workspace", made.error());
  }
  const std::string dravimor_root = rule_path_text(target.agent_home);
  const std::string workspace_path = dravimor_root + "/workspace";
  log()->info("apply_fresh_install_defaults: workspace_path={}, dravimor_root={}", workspace_path,
              dravimor_root);

  Json preset{{"preset", "balanced"}, {"workspace_root", workspace_path}};
  auto answer =
      base::send_to_service(connection, "POST", "/api/presets/apply", common::to_compact(preset));
  switch (base::outcome_of(answer)) {
    case base::Outcome::TransportError:
      log()->warn("apply_fresh_install_defaults: balanced preset HTTP error: {}", answer.error);
      break;
    case base::Outcome::Success: {
      // The answer lists the user's rules it overrules, which can be many: counted, not logged.
      const Json body = Json::parse(answer.body, nullptr, false);
      const Json* outranked =
          body.is_object() && body.contains("outranked_rules") ? &body["outranked_rules"] : nullptr;
      log()->info("apply_fresh_install_defaults: balanced preset applied ({} rules overruled)",
                  outranked && outranked->is_array() ? outranked->size() : 0);
      break;
    }
    case base::Outcome::FailureStatus:
      log()->warn("apply_fresh_install_defaults: balanced preset FAILED status={} body={}",
                  common::status_with_reason(answer.status), common::lossy_utf8(answer.body));
      break;
  }
  // The rules are posted one at a time, in default_rule_set's order, after the preset.
  for (const auto& r : default_rule_set(workspace_path, dravimor_root, keep)) {
    base::post_rule(connection, r);
  }

  BootstrapWriter writer = bootstrap_writer().get();
  // An unset writer is logged and skipped; the defaults still count as applied.
  if (!writer) {
    log()->warn("Failed to generate TAMSK.MD during defaults: no bootstrap writer installed");
  } else if (auto written = writer(); !written) {
    log()->warn("Failed to generate TAMSK.MD during defaults: {}",
                common::chained_text(written.error()));
  }
  return Json{{"ok", true}};
}

// The id is looked up in the list fetched once by the caller because the PUT must restate the
// stored effect and action_type. A null list counts the id as failed. Not in the list or a 404
// counts as not_found, a 2xx as updated, and no answer or any other status as failed.
void migrate_one(const base::VelmoranConnection& connection, const Json* rules, const char* id,
                 int precedence, PrecedenceMigration& report) {
  auto& lg = *log();
  if (!rules) {
    ++report.failed;
    lg.warn("migrate_rule_precedences_v2: '{}' HTTP error: the rule list could not be read", id);
    return;
  }
  const Json* stored = nullptr;
  for (const auto& r : *rules) {
    if (r.is_object() && r.value("id", Json()) == id) {
      stored = &r;
      break;
    }
  }
  if (!stored) {
    ++report.not_found;
    lg.debug("migrate_rule_precedences_v2: '{}' not found \u2014 skip", id);
    return;
  }
  // An effect or action_type missing from the stored rule is sent as JSON null.
  Json body{{"precedence", precedence},
            {"effect", stored->value("effect", Json())},
            {"action_type", stored->value("action_type", Json())}};
  // The id goes through path_segment before it is placed in the URL path; ids such as
  // "default:workspace-exec" contain a colon.
  auto answer = base::send_to_service(connection, "PUT", "/api/rules/" + base::path_segment(id),
                                      common::to_compact(body));
  if (!answer.answered()) {
    ++report.failed;
    lg.warn("migrate_rule_precedences_v2: '{}' HTTP error: {}", id, answer.error);
  } else if (answer.success()) {
    ++report.updated;
    lg.info("migrate_rule_precedences_v2: '{}' \u2192 {} OK", id, precedence);
  } else if (answer.status == 404) {
    ++report.not_found;
    lg.debug("migrate_rule_precedences_v2: '{}' not found \u2014 skip", id);
  } else {
    ++report.failed;
    lg.warn("migrate_rule_precedences_v2: '{}' \u2192 {} FAILED status={}", id, precedence,
            common::status_with_reason(answer.status));
  }
}

}  // namespace

// Keeps only objects with a string id starting "toggle-" and a boolean enabled. A later duplicate
// id overwrites an earlier one, and non-toggle rules are ignored.
ToggleStates toggle_states_of(const Json& rules) {
  ToggleStates states;
  for (const auto& r : rules) {
    if (!r.is_object()) continue;
    auto id = r.find("id");
    auto enabled = r.find("enabled");
    if (id == r.end() || !id->is_string() || enabled == r.end() || !enabled->is_boolean()) {
      continue;
    }
    const auto& text = id->get_ref<const std::string&>();
    if (text.starts_with("toggle-")) states[text] = enabled->get<bool>();
  }
  return states;
}

// Reads the service connection and agent home at call time, so each call sees the current
// configuration.
RuleServiceTarget current_rule_target() {
  return {base::load_velmoran_config(), base::agent_home_dir()};
}

void set_bootstrap_writer(BootstrapWriter writer) {
  bootstrap_writer().set(std::move(writer));
}

std::vector<Json> default_rule_set(const std::string& workspace_path,
                                   const std::string& dravimor_root, const ToggleStates& keep) {
  std::vector<Json> rules;
  rules.push_back(rule("default:readonly-dravimor", true, "allow", "fs_read",
                       {{"path_glob", dravimor_root + "/**"}}, 550,
                       "Default: read-only access scoped to Dravimor folder only"));
  rules.push_back(rule("default:workspace-exec", true, "allow", "exec",
                       {{"path_glob", workspace_path + "/**"}}, 550,
                       "Default: AI can execute in workspace folders"));
  // The cron tool itself, not every command that happens to contain "cron".
  rules.push_back(rule("default-cron-exec", true, "allow", "exec", {{"tool_name", "cron"}}, 500,
                       "Default: Allow cron CLI commands (reminders & scheduled tasks)"));
  rules.push_back(rule("cron-state-read", true, "allow", "fs_read",
                       {{"path_glob", "**/state/cron/**"}}, 550,
                       "velmoran-cron-state: System read access to cron state"));
  rules.push_back(rule("cron-state-write", true, "allow", "fs_write",
                       {{"path_glob", "**/state/cron/**"}}, 550,
                       "velmoran-cron-state: System write access to cron state"));
  for (const char* action : kProtectedActions) {
    rules.push_back(rule(std::string("velmoran-protection:") + action, true, "deny", action,
                         {{"path_glob", workspace_path + "/.dravimor/**"}}, 600,
                         "velmoran-protection"));
  }
  for (const auto& t : kAdvancedToggles) {
    rules.push_back(toggle_rule(t, std::string("Advanced System Access (") + t.label + ")", keep));
  }
  for (const auto& t : kWebToggles) rules.push_back(toggle_rule(t, t.label, keep));
  for (const auto& t : kToolToggles) rules.push_back(toggle_rule(t, t.label, keep));
  return rules;
}

common::Result<Json> apply_fresh_install_defaults(const RuleServiceTarget& target) {
  // Checked here as well, so an unconfigured connection returns the error without trying to list
  // rules.
  if (target.connection.token.empty()) {
    return common::Error{"Velmoran service not configured yet"};
  }
  return apply_defaults_keeping(target, stored_toggles(target.connection));
}

common::Result<Json> apply_fresh_install_defaults() {
  return apply_fresh_install_defaults(current_rule_target());
}

// The caller supplies keep, so no rule list is fetched.
common::Result<Json> apply_default_rule_set(const RuleServiceTarget& target,
                                            const ToggleStates& keep) {
  return apply_defaults_keeping(target, keep);
}

PrecedenceMigration migrate_rule_precedences_v2(const base::VelmoranConnection& connection) {
  PrecedenceMigration report;
  // An empty token returns the report as constructed, without contacting the service.
  if (connection.token.empty()) return report;
  // Each update must carry the rule's own effect and action type.
  auto listed = base::fetch_list(connection, "/api/rules", "rules", "Failed to list rules",
                                 std::chrono::seconds(5));
  // A failed list is passed on as null, so every id in both lists counts as failed.
  const Json* rules = listed ? &*listed : nullptr;
  for (const char* id : kPrecedence550Ids) migrate_one(connection, rules, id, 550, report);
  for (const char* id : kPrecedence500Ids) migrate_one(connection, rules, id, 500, report);
  log()->info("migrate_rule_precedences_v2: done");
  return report;
}

PrecedenceMigration migrate_rule_precedences_v2() {
  return migrate_rule_precedences_v2(base::load_velmoran_config());
}

// The answer is discarded, and an empty token sends nothing at all.
void set_velmoran_mode(const base::VelmoranConnection& connection, const std::string& mode) {
  if (connection.token.empty()) return;
  Json body{{"mode", mode}};
  (void)base::send_to_service(connection, "POST", "/api/velmoran-mode", common::to_compact(body),
                              std::chrono::seconds(5));
}

void set_velmoran_mode(const std::string& mode) {
  set_velmoran_mode(base::load_velmoran_config(), mode);
}

}  // namespace commands::security
