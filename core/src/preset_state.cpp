/*
 * Keeps the Safe preset's switch-off of workspace rules reversible, and finds the rules and grants
 * a preset conflicts with. record_applied_preset disables the workspace openers when Safe is
 * applied and records their ids in a setting. When any other preset is applied, it re-enables
 * exactly those ids. rules_outranked_by builds a sample request from each enabled rule's own spec
 * and asks deciding_rule whether a preset rule of opposite effect wins it.
 */
#include "velmoran/core/preset_state.h"

#include <algorithm>
#include <array>

#include "velmoran/core/matching.h"
#include "velmoran/core/store_records.h"
#include "velmoran/core/targets.h"

namespace velmoran::core {

namespace {

// The default rules that open the workspace to writes and commands (ids kept as created).
constexpr std::array<std::string_view, 2> kWorkspaceOpeners = {"default-workspace-write",
                                                               "default:workspace-exec"};
// The ids Safe switched off, as a JSON array: only these come back on after it.
constexpr std::string_view kSwitchedOffSetting = "safe_switched_off_rules";
constexpr std::string_view kPresetIdPrefix = "preset-";

// A missing or failed setting, text that is not a JSON array, and non-string entries all yield no
// ids rather than an error.
std::vector<std::string> switched_off(PolicyDb& db) {
  std::vector<std::string> ids;
  auto text = load_setting(db, kSwitchedOffSetting);
  if (!text || !*text) return ids;
  Json list = Json::parse(**text, nullptr, false);
  if (!list.is_array()) return ids;
  for (const auto& id : list) {
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

// A text that the wildcard pattern covers, each wildcard standing for one name; nullopt for a
// pattern with classes or alternatives, where no single text stands for it.
std::optional<std::string> probe_text(std::string_view pattern) {
  if (pattern.find_first_of("[{?") != std::string_view::npos) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '*')
      out += pattern[i];
    else if (i == 0 || pattern[i - 1] != '*')
      out += 'x';
  }
  return out;
}

std::optional<std::string> probe_path(std::string_view glob) {
  // Only a glob anchored at a root stands for one place.
  if (!glob.starts_with('/') && !has_drive_prefix(glob)) return std::nullopt;
  return probe_text(glob);
}

bool given(const std::optional<std::string>& field) {
  return field && !field->empty();
}

}  // namespace

common::Status record_applied_preset(PolicyDb& db, std::string_view preset) {
  auto tx = Transaction::begin(db, Transaction::Kind::Write);
  if (!tx) return tx.error();
  // Read before any change, so ids recorded by an earlier Safe survive a second Safe.
  std::vector<std::string> off = switched_off(db);
  if (preset == kSafePreset) {
    for (auto id : kWorkspaceOpeners) {
      auto rule = get_rule(db, id);
      if (!rule) return rule.error();
      // A rule that is absent or already disabled stays off the list, so a later preset does not
      // re-enable a rule that Safe did not switch off.
      if (!*rule || !(*rule)->enabled) continue;
      if (auto st = set_rule_enabled(db, id, false); !st) return st.error();
      if (std::find(off.begin(), off.end(), id) == off.end()) off.emplace_back(id);
    }
  } else {
    for (const auto& id : off) {
      if (auto st = set_rule_enabled(db, id, true); !st) return st.error();
    }
    off.clear();
  }
  Json list = Json::array();
  for (const auto& id : off) list.push_back(id);
  // The rule changes and both settings commit together; any failure returns before the commit.
  if (auto st = store_setting(db, kSwitchedOffSetting, list.dump()); !st) return st;
  if (auto st = store_setting(db, kActivePresetSetting, preset); !st) return st;
  return tx->commit();
}

std::vector<OutrankedRule> rules_outranked_by(const std::vector<Rule>& rules,
                                              std::string_view preset_id_prefix) {
  std::vector<OutrankedRule> out;
  for (const Rule& rule : rules) {
    // Rules whose id starts with "preset-" are never checked as the outranked one. Rules for every
    // action type are skipped too, since no single probe stands for them.
    if (!rule.enabled || rule.id.starts_with(kPresetIdPrefix)) continue;
    if (rule.action_type == ActionType::Unknown) continue;
    const TargetSpec& spec = rule.target_spec;
    ActionRequest probe;
    probe.action_type = rule.action_type;
    if (rule.subject != "*") probe.subject = rule.subject;
    if (given(spec.tool_name)) probe.tool_name = *spec.tool_name;
    probe.params = Json::object();
    if (spec.allowed_actions && !spec.allowed_actions->empty()) {
      probe.params["action"] = spec.allowed_actions->front();
    }
    RequestTargets targets;
    if (given(spec.host_pattern)) {
      std::string host = *spec.host_pattern;
      // "*.corp.test" becomes "x.corp.test", a subdomain that host_matches accepts.
      if (host.starts_with("*.")) host.replace(0, 1, "x");
      targets.host = probe_text(host);
      if (!targets.host) continue;
    }
    if (given(spec.cmd_pattern)) {
      targets.command = probe_text(*spec.cmd_pattern);
      if (!targets.command) continue;
    }
    // Where the rule is meant to decide: a place inside its folder, or, for a rule that holds
    // everywhere, each folder the preset names and anywhere else.
    std::vector<std::optional<std::string>> places;
    if (given(spec.path_glob)) {
      auto path = probe_path(*spec.path_glob);
      if (!path) continue;
      places.emplace_back(std::move(path));
    } else {
      places.emplace_back(std::nullopt);
      for (const Rule& other : rules) {
        if (!other.enabled || !other.id.starts_with(preset_id_prefix)) continue;
        if (other.action_type != rule.action_type || !given(other.target_spec.path_glob)) continue;
        if (auto path = probe_path(*other.target_spec.path_glob)) places.emplace_back(path);
      }
    }
    for (const auto& place : places) {
      targets.path = place ? std::optional<std::string>(normalize_path(*place)) : std::nullopt;
      // The rule must match its own probe first; otherwise the winner says nothing about it.
      if (!rule_matches_request(rule, probe, targets)) continue;
      const Rule* winner = deciding_rule(rules, probe, targets);
      if (winner == nullptr || winner->id == rule.id) continue;
      // Only a preset rule with a different effect counts, and one such place is enough, so each
      // rule is recorded at most once.
      if (!winner->id.starts_with(preset_id_prefix) || winner->effect == rule.effect) continue;
      out.push_back({rule, *winner});
      break;
    }
  }
  return out;
}

std::vector<Grant> grants_allowing_writes_or_exec(const std::vector<Grant>& grants) {
  std::vector<Grant> out;
  for (const Grant& grant : grants) {
    // Only Allow grants are kept; a grant whose spec limits no action counts as covering both
    // writes and exec.
    if (grant.decision != GrantDecision::Allow) continue;
    if (grant_covers_action(grant, ActionType::FsWrite) ||
        grant_covers_action(grant, ActionType::Exec)) {
      out.push_back(grant);
    }
  }
  return out;
}

}  // namespace velmoran::core
