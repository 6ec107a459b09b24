/*
 * Decides allow, prompt or deny for one action request by running a fixed chain of checks, where
 * the first check to return a verdict wins. The chain runs in this order: the canary deny, NUL
 * paths and the service's own files, the protected path patterns (skipped in full mode), hard
 * links to protected files, exec command inspection, workspace always-allow, the always-allowed
 * channel and internal tools, the kill switch, online mode, active grants, and finally the rules,
 * with deny as the default. StoreSource reads settings, rules and grants from the store only when
 * a step needs them. evaluate_policy wraps a run in one read transaction and keys a per-connection
 * cache by the policy generation plus the schema version.
 */
#include "velmoran/core/evaluate.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "platform/known_folders.h"
#include "policy_log.h"
#include "row_readers.h"
#include "sqlite_stmt.h"
#include "velmoran/core/enforcement_canary.h"
#include "velmoran/core/exec_inspection.h"
#include "velmoran/core/folder_resolution.h"
#include "velmoran/core/glob.h"
#include "velmoran/core/linked_files.h"
#include "velmoran/core/matching.h"
#include "velmoran/core/preset_state.h"
#include "velmoran/core/service_files.h"
#include "velmoran/core/store_records.h"
#include "velmoran/core/targets.h"
#include "velmoran/core/text_forms.h"

namespace velmoran::core {

namespace {

constexpr std::array<std::string_view, 4> kImmutablePatterns = {
    "**/auth-profiles.json", "**/credentials/**", "**/vault.json", "**/config.json"};
// This is the lower-case form used for matching. The deny message shows kReadOnlyPattern instead.
constexpr std::string_view kReadOnlyPatternLower = "**/tamsk.md";

// Reads from the store only when a step needs them. The five settings the steps use come
// in one statement on the first need: they live in one table, so a failure is the same
// failure at the same step. With a `generation`, what was read is kept in the connection's
// cache for the next evaluation at that same generation.
class StoreSource {
 public:
  // cache_ always refers to the connection's cache, but it is used only when a generation is
  // given. A different stored generation wipes the cache and stamps it with the new one. Without a
  // generation, everything goes to own_ and the shared cache is left untouched.
  StoreSource(PolicyDb& db, std::optional<std::string> generation)
      : db_(db), cache_(db.impl().policy), cacheable_(generation.has_value()) {
    if (cacheable_ && cache_.generation != *generation) {
      cache_ = PolicyCache{};
      cache_.generation = std::move(*generation);
    }
  }
  // Only the batched keys come from the single settings statement. Any other key is read on its
  // own on every call, and that read is never cached.
  common::Result<std::optional<std::string>> setting(std::string_view key) {
    if (auto st = load_settings(); !st) return st.error();
    if (key == "velmoran_mode") return settings().velmoran_mode;
    if (key == "workspace_root") return settings().workspace_root;
    if (key == kActivePresetSetting) return settings().active_preset;
    return load_setting(db_, key);
  }
  common::Result<bool> kill_switch() {
    if (auto st = load_settings(); !st) return st.error();
    return kill_switch_from_setting(settings().kill_switch);
  }
  common::Result<OnlineMode> online_mode() {
    if (auto st = load_settings(); !st) return st.error();
    return online_mode_from_setting(settings().online_mode);
  }
  common::Result<const std::vector<Rule>*> rules() {
    // A cached rule list is shared by every evaluation at the same generation, and no store read
    // is made.
    if (cacheable_ && cache_.rules) return cache_.rules.get();
    bool exact = true;
    auto r = list_rules(db_, exact);
    if (!r) return r.error();
    // The list is kept in the shared cache only when list_rules reports that it read the rules
    // exactly. Otherwise the list lives in rules_ for this evaluation only.
    if (cacheable_ && exact) {
      cache_.rules = std::make_shared<const std::vector<Rule>>(std::move(*r));
      return cache_.rules.get();
    }
    rules_ = std::move(*r);
    return &rules_;
  }
  common::Result<const std::vector<Grant>*> grants() {
    // Not kept: which grants are active depends on the time.
    auto g = list_active_grants(db_);
    if (!g) return g.error();
    grants_ = std::move(*g);
    return &grants_;
  }

 private:
  // Reads from the same object that load_settings fills, so the two must agree on cacheable_.
  const PolicyCache& settings() const { return cacheable_ ? cache_ : own_; }

  common::Status load_settings() {
    PolicyCache& into = cacheable_ ? cache_ : own_;
    // With a cache already filled at this generation, a later evaluation runs no statement at all.
    if (into.settings_loaded) return {};
    auto stmt = prepare(db_,
                        "SELECT key, value FROM settings WHERE key IN ('velmoran_mode', "
                        "'workspace_root', 'kill_switch_enabled', 'online_mode', 'active_preset')");
    if (!stmt) return stmt.error();
    if (auto st = stmt->bind(); !st) return st;
    // A key with no row stays nullopt, so a missing setting can be told apart from one stored as
    // empty text.
    std::optional<std::string> velmoran_mode, workspace_root, kill_switch, online_mode,
        active_preset;
    for (;;) {
      auto row = stmt->step();
      if (!row) return row.error();
      if (!*row) break;
      auto key = stmt->view(0);
      if (!key) return key.error();
      auto value = stmt->text(1);
      if (!value) return value.error();
      if (*key == "velmoran_mode")
        velmoran_mode = std::move(*value);
      else if (*key == "workspace_root")
        workspace_root = std::move(*value);
      else if (*key == "kill_switch_enabled")
        kill_switch = std::move(*value);
      else if (*key == kActivePresetSetting)
        active_preset = std::move(*value);
      else
        online_mode = std::move(*value);
    }
    into.velmoran_mode = std::move(velmoran_mode);
    into.workspace_root = std::move(workspace_root);
    into.kill_switch = std::move(kill_switch);
    into.online_mode = std::move(online_mode);
    into.active_preset = std::move(active_preset);
    // The flag is set only after every row has been read. An error midway leaves the target
    // unchanged, so the next call tries again.
    into.settings_loaded = true;
    return {};
  }

  PolicyDb& db_;
  PolicyCache& cache_;
  const bool cacheable_;
  PolicyCache own_;  // this evaluation only
  std::vector<Rule> rules_;
  std::vector<Grant> grants_;
};

// The store's current policy generation, with the schema version since dropping or altering a
// table fires no trigger; nullopt when it cannot be read or no write has set it yet, and then
// nothing is kept.
std::optional<std::string> policy_generation(PolicyDb& db) {
  // Two plain statements: one reading pragma_schema_version is prepared anew on every call.
  auto stmt = prepare(db, "SELECT value FROM settings WHERE key = 'policy_generation'");
  // Any failure here, or an empty value, gives nullopt, which turns caching off rather than
  // failing the evaluation.
  if (!stmt || !stmt->bind()) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto value = stmt->text(0);
  if (!value || value->empty()) return std::nullopt;
  auto schema = prepare(db, "PRAGMA schema_version");
  if (!schema) return std::nullopt;
  auto schema_row = schema->step();
  if (!schema_row || !*schema_row) return std::nullopt;
  auto version = schema->int64(0);
  if (!version) return std::nullopt;
  // For example, a generation "g7" with schema version 12 gives the key "g7/12".
  return *value + "/" + std::to_string(*version);
}

PolicyDecision verdict(Effect effect, std::optional<std::string> rule_id, std::string rationale) {
  PolicyDecision d;
  d.effect = effect;
  d.rule_id = std::move(rule_id);
  d.rationale = std::move(rationale);
  return d;
}

// The action the protected-path checks judge: a delete or rename stays one even though the
// tolerant parser turned it into exec.
ActionType protected_action(const ActionRequest& request) {
  // The comparison is done without case, so "Delete" and "FS_DELETE" are both judged as FsDelete.
  if (request.original_action) {
    const std::string original = to_lower(*request.original_action);
    if (original == "delete" || original == "fs_delete") return ActionType::FsDelete;
    if (original == "rename" || original == "fs_rename") return ActionType::FsRename;
  }
  return request.action_type;
}

bool is_one_of(ActionType a, std::initializer_list<ActionType> set) {
  return std::find(set.begin(), set.end(), a) != set.end();
}

bool grant_applies(const Grant& grant, const ActionRequest& request) {
  if (!grant_covers_action(grant, request.action_type)) return false;
  const Json& spec = grant.rule_like_spec;
  // A spec that is not an object, or has no string tool_name, does not limit which tool the grant
  // covers.
  if (!spec.is_object()) return true;
  auto tool = spec.find("tool_name");
  if (tool != spec.end() && tool->is_string()) {
    const auto& name = tool->get_ref<const std::string&>();
    // A tool_name of "*" matches any tool. Any other value must equal the request's tool name
    // exactly.
    if (name != "*" && name != request.tool_name) return false;
  }
  return true;
}

std::string subject_debug(const std::optional<std::string>& subject) {
  return subject ? fmt::format("Some(\"{}\")", *subject) : std::string("None");
}

// One path-bearing value of the request in both spellings: where the file system leads
// (the normal form) and as written (links not followed).
struct PathTarget {
  std::string normal;
  std::string lexical;
};

// Pairs are kept in extraction order with exact duplicates dropped. The first entry is the one the
// rules judge as the request's path.
std::vector<PathTarget> path_targets(const Json& params) {
  std::vector<PathTarget> out;
  for (const auto& text : extract_path_texts(params)) {
    PathTarget t{normalize_path(text), lexical_path(text)};
    bool seen = false;
    for (const auto& o : out) seen = seen || (o.normal == t.normal && o.lexical == t.lexical);
    if (!seen) out.push_back(std::move(t));
  }
  return out;
}

// Each NUL byte is shown as the two characters backslash and 0, so the deny message stays
// printable.
std::string shown(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  return out;
}

// Exec counts as a file action, so command paths also get the service-file and hard-link checks.
bool is_file_action(ActionType a) {
  return is_one_of(a, {ActionType::FsWrite, ActionType::FsRead, ActionType::FsDelete,
                       ActionType::FsRename, ActionType::FsMkdir, ActionType::Exec});
}

// Deny verdicts that hold in every mode: a path no file can have, and the service's own files.
std::optional<PolicyDecision> own_files_verdict(const ActionRequest& request,
                                                const std::vector<std::string>& texts,
                                                const std::vector<PathTarget>& targets,
                                                const ServiceFiles& own) {
  // The NUL check runs on the raw texts for every action type, before the file-action gate below.
  for (const auto& text : texts) {
    if (text.find('\0') == std::string::npos) continue;
    return verdict(Effect::Deny, "immutable-protection",
                   fmt::format("Path '{}' contains a NUL character, which no file name can hold. "
                               "The request is refused.",
                               shown(text)));
  }
  if (!is_file_action(protected_action(request))) return std::nullopt;
  for (const auto& t : targets) {
    // Both spellings are checked, so a path is caught whether the file it leads to or the name as
    // written is a service file.
    for (const std::string* spelling : {&t.normal, &t.lexical}) {
      if (auto held = service_file_holding(own, *spelling)) {
        return verdict(Effect::Deny, "immutable-protection",
                       fmt::format("Protected path: '{}' belongs to the policy service's own "
                                   "data ('{}'). The service's store, configuration and keys "
                                   "cannot be accessed by any agent, in any mode.",
                                   *spelling, *held));
      }
    }
  }
  return std::nullopt;
}

std::optional<PolicyDecision> protected_path_verdict(const ActionRequest& request,
                                                     const std::vector<PathTarget>& targets) {
  const ActionType guarded = protected_action(request);
  const bool immutable = is_one_of(guarded, {ActionType::FsWrite, ActionType::FsRead,
                                             ActionType::FsDelete, ActionType::FsRename});
  // Reads are refused only under the immutable patterns. The read-only file blocks only changes.
  // Mkdir and exec are not judged here at all.
  const bool read_only =
      is_one_of(guarded, {ActionType::FsWrite, ActionType::FsDelete, ActionType::FsRename});
  if (!immutable) return std::nullopt;
  for (const auto& t : targets) {
    for (const std::string* spelling : {&t.normal, &t.lexical}) {
      // Protection compares without case, so a differently cased name is still caught.
      const std::string candidate = to_lower(*spelling);
      for (auto pattern : kImmutablePatterns) {
        if (matches_immutable_pattern(pattern, candidate)) {
          return verdict(Effect::Deny, "immutable-protection",
                         fmt::format("Protected path: '{}' matches immutable protection pattern "
                                     "'{}'. This path contains sensitive secrets and cannot be "
                                     "accessed by any agent. Override requires Full Dravimor "
                                     "mode.",
                                     *spelling, pattern));
        }
      }
    }
  }
  if (!read_only) return std::nullopt;
  for (const auto& t : targets) {
    for (const std::string* spelling : {&t.normal, &t.lexical}) {
      const std::string candidate = to_lower(*spelling);
      // The substring test is a cheap filter that avoids running the glob for most paths.
      if (candidate.find("tamsk.md") != std::string::npos &&
          glob_matches(kReadOnlyPatternLower, candidate)) {
        return verdict(Effect::Deny, "read-only-protection",
                       fmt::format("Read-only path: '{}' matches read-only protection pattern "
                                   "'{}'. This file can be read but not modified or deleted by "
                                   "agents. Override requires Full Dravimor mode.",
                                   *spelling, kReadOnlyPattern));
      }
    }
  }
  return std::nullopt;
}

// A hard link shares no part of its path with the file it names; only (device, inode) tells.
std::optional<PolicyDecision> linked_file_verdict(const std::vector<PathTarget>& targets,
                                                  const ServiceFiles& own, bool full_mode) {
  // In full mode no guarded folders are passed, so only the service's own files count as protected
  // targets.
  const auto guarded = [full_mode] {
    return full_mode ? std::vector<std::string>{} : agent_guarded_folders();
  };
  for (const auto& t : targets) {
    auto linked = linked_protected_file(t.normal, own, guarded);
    if (!linked) continue;
    // The message differs depending on whether the link leads to the service's own files, which no
    // mode can override, or to a file that full mode may reach.
    const bool theirs = service_file_holding(own, *linked).has_value();
    return verdict(Effect::Deny, "immutable-protection",
                   fmt::format("Protected path: '{}' is another name (hard link) of the protected "
                               "file '{}'. {}",
                               t.normal, *linked,
                               theirs ? "The service's store, configuration and keys cannot be "
                                        "accessed by any agent, in any mode."
                                      : "Override requires Full Dravimor mode."));
  }
  return std::nullopt;
}

// Deny outranks prompt, prompt outranks allow.
int restrictiveness(Effect e) {
  // For example, deny gives 2, prompt 1 and allow 0, so a prompt outcome replaces an allow
  // outcome.
  return e == Effect::Deny ? 2 : e == Effect::Prompt ? 1 : 0;
}

common::Result<PolicyDecision> evaluate(StoreSource& src, const ActionRequest& request,
                                        const ServiceFiles& own) {
  auto& log = policy_log();
  const ActionType action = request.action_type;
  // Before everything that reads the store or the rules: no mode and no rule may let it pass.
  if (is_enforcement_canary(request)) {
    return verdict(Effect::Deny, std::string(kCanaryRuleId), std::string(kCanaryRationale));
  }

  // The raw texts feed the NUL check. The normalized and deduplicated targets feed every later
  // path step.
  const std::vector<std::string> texts = extract_path_texts(request.params);
  const std::vector<PathTarget> targets = path_targets(request.params);
  if (auto d = own_files_verdict(request, texts, targets, own)) return std::move(*d);

  auto mode = src.setting("velmoran_mode");
  if (!mode) return mode.error();
  // A missing mode setting, or any other value, means the protected-path checks apply.
  const bool full_mode = *mode && **mode == "full_dravimor";
  // The rule path as a single-path request names it: the first path key.
  const std::optional<std::string> path =
      targets.empty() ? std::nullopt : std::optional<std::string>(targets.front().normal);

  if (!full_mode) {
    if (auto d = protected_path_verdict(request, targets)) return std::move(*d);
  }

  if (is_file_action(protected_action(request))) {
    if (auto d = linked_file_verdict(targets, own, full_mode)) return std::move(*d);
  }

  // Reading the setting again on each call is cheap because it comes from the batched settings. An
  // empty or missing stored root falls back to the computed per-user folder.
  auto workspace_root = [&]() -> common::Result<std::string> {
    auto stored_root = src.setting("workspace_root");
    if (!stored_root) return stored_root.error();
    if (*stored_root && !(*stored_root)->empty()) return **stored_root;
    std::string computed = computed_workspace_root();
    log.debug("workspace_root not in DB, using computed fallback: '{}'", computed);
    return computed;
  };

  if (action == ActionType::Exec) {
    auto root = workspace_root();
    if (!root) return root.error();
    // An empty root gives an empty workspace place rather than resolving an empty path.
    ExecPlaces places{root->empty() ? std::string() : resolved_folder(*root),
                      agent_guarded_folders()};
    if (auto finding = check_exec_command(request.params, own, !full_mode, places)) {
      return verdict(Effect::Deny, "immutable-protection-exec", std::move(*finding));
    }
  }

  auto preset = src.setting(kActivePresetSetting);
  if (!preset) return preset.error();
  // Safe makes the workspace read-only: a write or a command there goes to the rules.
  const bool read_only_workspace = *preset && **preset == kSafePreset;
  // Reads may always use the workspace shortcut. Writes and commands may use it only when the
  // active preset is not the safe one.
  if (action == ActionType::FsRead ||
      (!read_only_workspace && is_one_of(action, {ActionType::Exec, ActionType::FsWrite}))) {
    auto root_text = workspace_root();
    if (!root_text) return root_text.error();
    const std::string root = std::move(*root_text);
    // Every path the request names must be inside; a rename out of the workspace is not
    // workspace access.
    std::vector<std::string> inside;
    for (const auto& t : targets) inside.push_back(t.normal);
    // An exec that names no path is judged by its working folder instead.
    if (inside.empty() && action == ActionType::Exec && request.params.is_object()) {
      auto cwd = request.params.find("cwd");
      if (cwd != request.params.end() && cwd->is_string()) {
        inside.push_back(normalize_path(cwd->get_ref<const std::string&>()));
      }
    }
    const std::string root_normal = root.empty() ? std::string() : resolved_folder(root);
    // The prefix is built from the lower-cased root, with trailing slashes trimmed and the
    // protected subfolder appended. Each target is compared in the same lower-case, forward-slash
    // form, so case and separator variants are still caught.
    std::string prefix = to_lower(root_normal);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    prefix += "/.dravimor/";
    // With no root or no path, the shortcut is not taken and the request goes on to the steps
    // below.
    bool all_inside = !root.empty() && !inside.empty();
    if (root.empty()) {
      log.warn(
          "Workspace check SKIPPED: workspace_root is empty — workspace always-allow cannot "
          "function");
    } else if (inside.empty()) {
      log.warn(
          "Workspace check FAILED: no path or cwd extracted from request (tool='{}', action={}) "
          "— will fall through to rules",
          request.tool_name, variant_name(action));
    }
    for (std::size_t i = 0; all_inside && i < inside.size(); ++i) {
      const std::string& target = inside[i];
      if (!is_normal_path_within(target, root_normal)) {
        // Every such request lands here and in the audit log; no fault to report.
        log.debug(
            "Workspace check FAILED: path='{}' is OUTSIDE workspace_root='{}' — will fall "
            "through to rules",
            target, root);
        all_inside = false;
        break;
      }
      std::string lowered = to_lower(target);
      std::replace(lowered.begin(), lowered.end(), '\\', '/');
      if (lowered.starts_with(prefix)) {
        log.debug("Workspace always-allow SKIPPED: path='{}' is inside protected .dravimor dir",
                  target);
        all_inside = false;
      }
    }
    // The shortcut applies only when every target is within the root and none lies in the
    // protected subfolder.
    if (all_inside) {
      log.debug("Workspace always-allow: path/cwd='{}' inside workspace '{}'", inside.front(),
                root);
      return verdict(Effect::Allow, "workspace-always-allow",
                     fmt::format("Path '{}' is inside workspace '{}'. Workspace access is always "
                                 "allowed.",
                                 inside.front(), root));
    }
  }

  // This runs after every protected-path check but before the kill switch, so messaging is allowed
  // even while the switch is on.
  if (action == ActionType::Channel) {
    log.debug("Channel action always allowed: tool={}", request.tool_name);
    return verdict(Effect::Allow, "always-allow-channel",
                   "Messaging is always allowed. No rule or toggle required.");
  }
  // Internal tools other than "process" are allowed here. "process" goes on to the kill switch
  // check and the rules.
  if (action == ActionType::AgentInternal && to_lower(request.tool_name) != "process") {
    log.debug("AgentInternal (non-process) always allowed: tool={}", request.tool_name);
    return verdict(Effect::Allow, "always-allow-agent-internal",
                   fmt::format("Internal tool '{}' is always allowed. Only 'process' requires "
                               "explicit permission.",
                               request.tool_name));
  }

  auto kill = src.kill_switch();
  if (!kill) return kill.error();
  // Reads, writes and internal actions are not refused by the switch here. They continue to grants
  // and rules.
  if (*kill &&
      !is_one_of(action, {ActionType::FsWrite, ActionType::FsRead, ActionType::AgentInternal})) {
    log.debug("Kill switch active: denying {}", to_text(action));
    return verdict(Effect::Deny, std::nullopt,
                   "Kill switch is active. All sensitive actions are blocked until unlocked.");
  }

  if (action == ActionType::NetConnect) {
    auto online = src.online_mode();
    if (!online) return online.error();
    if (*online == OnlineMode::Offline) {
      return verdict(Effect::Deny, std::nullopt,
                     "System is in Offline mode. Network connections are blocked.");
    }
    // In APIs-only mode, a request with no host that can be extracted is not refused by this step.
    if (*online == OnlineMode::ApisOnly) {
      auto host = extract_host(request.params);
      if (host && !is_api_host_allowed(*host)) {
        return verdict(Effect::Deny, std::nullopt,
                       fmt::format("System is in APIs-Only mode. Host '{}' is not in the API "
                                   "allowlist.",
                                   *host));
      }
    }
  }

  auto rules = src.rules();
  if (!rules) return rules.error();
  auto grants = src.grants();
  if (!grants) return grants.error();
  log.debug("Evaluating: action={} tool='{}' subject={} — {} rules, {} grants loaded",
            to_text(action), request.tool_name, subject_debug(request.subject), (*rules)->size(),
            (*grants)->size());

  // The first applicable grant in list order decides, and grants take priority over every rule.
  for (const Grant& grant : **grants) {
    if (!grant_applies(grant, request)) continue;
    log.debug("Grant matched: id={}", grant.id);
    PolicyDecision d =
        verdict(grant.decision == GrantDecision::Allow ? Effect::Allow : Effect::Deny, grant.id,
                fmt::format("Matched active grant '{}' ({})", grant.id, to_text(grant.decision)));
    d.matched_grant = grant;
    return d;
  }

  // Each path the request names is judged on its own; the most restrictive outcome stands,
  // so an allowed first path cannot carry a denied second one.
  RequestTargets rule_targets{path, extract_host(request.params),
                              extract_rule_command(request.params)};
  const Rule* best = deciding_rule(**rules, request, rule_targets);
  // Each further distinct path is judged separately. A path with no deciding rule makes best null,
  // so the whole request falls to default deny. For example, if the first path is allowed and the
  // second only prompted, the outcome is prompt.
  for (std::size_t i = 1; best != nullptr && i < targets.size(); ++i) {
    // path holds a value here, because the loop only runs when targets has at least two entries.
    if (targets[i].normal == *path) continue;
    rule_targets.path = targets[i].normal;
    const Rule* other = deciding_rule(**rules, request, rule_targets);
    if (other == nullptr || restrictiveness(other->effect) > restrictiveness(best->effect)) {
      best = other;
    }
  }
  if (best == nullptr) {
    log.debug("Default deny: action_type={}", to_text(action));
    // A cron exec that no rule matched gets a message naming the scheduling feature instead of the
    // generic one.
    if (action == ActionType::Exec &&
        to_lower(request.tool_name).find("cron") != std::string::npos) {
      return verdict(Effect::Deny, std::nullopt,
                     "Reminders & Scheduled Tasks is disabled. Enable it in Permission Center to "
                     "use cron.");
    }
    return verdict(Effect::Deny, std::nullopt,
                   fmt::format("No matching rule found for action '{}' on tool '{}'. "
                               "Default-deny applies.",
                               to_text(action), request.tool_name));
  }
  log.debug("{} rule matched: id={} (precedence {})", to_text(best->effect), best->id,
            best->precedence);
  PolicyDecision d =
      verdict(best->effect, best->id,
              fmt::format("Matched {} rule '{}' (precedence {}). {}", to_text(best->effect),
                          best->id, best->precedence, best->notes.value_or("")));
  d.matched_rule = *best;
  return d;
}

}  // namespace

const std::array<std::string_view, 4>& immutable_patterns() {
  return kImmutablePatterns;
}

bool matches_immutable_pattern(std::string_view pattern, std::string_view lowered_path) {
  // The patterns are lower case with "/" separators, as glob_match would make them. A path
  // without a pattern's literal part cannot match it, which spares the regex most of the time.
  const std::size_t last = pattern.find_last_not_of("*/");
  const std::string_view literal = pattern.substr(3, last - 2);
  return lowered_path.find(literal) != std::string_view::npos &&
         glob_matches(pattern, lowered_path);
}

std::vector<std::string> agent_guarded_folders() {
  std::filesystem::path base;
  if (auto folders = platform::known_folders()) {
    base = folders->roaming_app_data;
  } else {
    base = platform::fallback_root();
  }
  // Without any per-user base folder, no folder is guarded.
  if (base.empty()) return {};
  const std::filesystem::path app = base / "DravimorVelmoran";
  return {resolved_folder((app / "dravimor").string()), resolved_folder((app / "logs").string())};
}

std::string computed_workspace_root() {
  std::filesystem::path base;
  if (auto folders = platform::known_folders()) {
    base = folders->roaming_app_data;
  } else {
    base = platform::fallback_root();
  }
  // Without any per-user folder, a Windows-form path that names nothing here: never the
  // current folder, and never an empty root that a "<root>/**" rule would turn into "/**".
  if (base.empty()) return normalize_path("C:/DravimorVelmoran/dravimor/workspace");
  const std::filesystem::path root = base / "DravimorVelmoran" / "dravimor" / "workspace";
  // The callback creates the folder tree. A creation failure is ignored through the error code,
  // and only the canonical form is lost.
  return resolved_folder(root.string(), [&root] {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);  // a failure only means no canonical form
  });
}

common::Result<PolicyDecision> evaluate_policy(PolicyDb& db, const ActionRequest& request,
                                               const ServiceFiles& own_files) {
  // One read transaction around the reads: they see one snapshot, and the WAL read lock is
  // taken once rather than per statement. Nothing is written, so ending it cannot fail.
  std::optional<Transaction> own;
  // A nonzero autocommit means no transaction is open, so this call opens its own. If beginning it
  // fails, the reads run without one.
  if (sqlite3_get_autocommit(db.handle()) != 0) {
    if (auto tx = Transaction::begin(db, Transaction::Kind::Read)) own.emplace(std::move(*tx));
  }
  // Inside a caller's transaction nothing is kept: what it sees may never be committed.
  StoreSource src(db, own ? policy_generation(db) : std::nullopt);
  PathMemoScope one_view;
  return evaluate(src, request, own_files);
}

}  // namespace velmoran::core
