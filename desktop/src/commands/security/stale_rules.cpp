#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "commands/security/logging.h"
#include "commands/security/policy_rules.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/text.h"

namespace commands::security {

namespace {

using common::Json;

constexpr std::array<std::string_view, 15> kKnownActionTypes = {
    "exec",           "cron",          "fs_read",     "fs_write",    "fs_delete",
    "fs_rename",      "fs_mkdir",      "net_connect", "channel",     "agent_spawn",
    "agent_internal", "config_change", "secrets_use", "persistence", "unknown"};

constexpr std::string_view kPhantomPrefix = "phantom category:";
constexpr std::string_view kDisabledNote = "Disabled: stale path could not be remapped safely: ";

std::string unicode_lower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string slashed(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::string path_text(const std::filesystem::path& p) {
  return slashed(common::lossy_utf8(p.string()));
}

std::string text_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A root is looked up as this platform reads paths; one that is not absolute here (a drive
// letter on Linux) cannot name anything on this machine.
bool exists_on_disk(const std::string& root) {
  std::filesystem::path p(root);
  if (!p.is_absolute()) return false;
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

struct Checked {
  Json report;
  Json rules;  // the list the report was made from
};

common::Result<Checked> check(const RuleServiceTarget& target) {
  if (target.connection.token.empty()) return common::Error{"Velmoran service not configured"};
  auto rules = base::fetch_list(target.connection, "/api/rules", "rules", "Failed to list rules",
                                std::chrono::seconds(5));
  if (!rules) return rules.error();
  auto report = stale_rules_report(*rules, target.agent_home);
  return Checked{std::move(report), std::move(*rules)};
}

const Json* find_rule(const Json& rules, const std::string& id) {
  for (const auto& r : rules) {
    if (text_member(r, "id") == id) return &r;
  }
  return nullptr;
}

std::vector<std::string> split_segments(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto slash = text.find('/', start);
    out.push_back(text.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// Where an old path lands under `under`: the part below the old base folder (the last segment
// named like the base's own folder) is kept, so the rule covers the same place it did and
// nothing around it. Nothing when the old path has no such segment.
std::optional<std::string> remapped_path(const std::string& prefix, const std::string& suffix,
                                         const std::string& under, const std::string& anchor) {
  auto segments = split_segments(prefix);
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (unicode_lower(segments[i]) == anchor) at = i;
  }
  if (!at) return std::nullopt;
  std::string out = under;
  for (std::size_t i = *at + 1; i < segments.size(); ++i) {
    if (segments[i].empty()) continue;
    out += "/" + segments[i];
  }
  return out + suffix;
}

// The update body: the rule's own effect and action type, its target spec with only the path
// replaced (a target spec cut down to the path alone would match more than before).
Json remap_body(const Json* stored, const std::string& new_path, const std::string& old_path) {
  Json spec = Json::object();
  if (stored && stored->contains("target_spec") && (*stored)["target_spec"].is_object()) {
    for (const auto& [key, value] : (*stored)["target_spec"].items()) {
      if (!value.is_null()) spec[key] = value;
    }
  }
  spec["path_glob"] = new_path;
  return Json{{"effect", stored ? stored->value("effect", Json()) : Json()},
              {"action_type", stored ? stored->value("action_type", Json()) : Json()},
              {"target_spec", std::move(spec)},
              {"notes", "Remapped from stale path: " + old_path}};
}

// Where a stale path lands under the current agent home, and that base folder.
struct Remap {
  std::string under;
  std::optional<std::string> path;
};
Remap remap_of(const std::string& old_path, const std::filesystem::path& agent_home) {
  std::string normal = slashed(old_path);
  auto cut = normal.find("/**");
  std::string prefix = normal.substr(0, cut);
  std::string suffix = cut == std::string::npos ? std::string() : normal.substr(cut);
  bool in_workspace = unicode_lower(prefix).find("workspace") != std::string::npos;
  std::string under = path_text(in_workspace ? agent_home / "workspace" : agent_home);
  std::string anchor =
      in_workspace ? std::string("workspace") : unicode_lower(path_text(agent_home.filename()));
  auto path = remapped_path(prefix, suffix, under, anchor);
  return {std::move(under), std::move(path)};
}

// A deny or a prompt only narrows: it is never switched off for a stale path.
bool only_narrows(const Json* rule) {
  if (!rule || !rule->is_object()) return false;
  auto effect = rule->find("effect");
  return effect != rule->end() && effect->is_string() && *effect != "allow";
}

}  // namespace

std::string root_compare_form(const std::string& path_text) {
  return unicode_lower(slashed(common::lossy_utf8(path_text)));
}

std::string glob_root(const std::string& path_glob) {
  std::string root = slashed(path_glob);
  if (auto at = root.find("/**"); at != std::string::npos) root.resize(at);
  if (auto at = root.find("/*"); at != std::string::npos) root.resize(at);
  while (!root.empty() && root.back() == '*') root.pop_back();
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

Json stale_rules_report(const Json& rules, const std::filesystem::path& agent_home) {
  const std::string workspace = root_compare_form(path_text(agent_home / "workspace"));
  const std::string home = root_compare_form(path_text(agent_home));
  Json paths = Json::array();
  Json phantoms = Json::array();
  Json switched_off = Json::array();
  for (const auto& r : rules) {
    std::string id = text_member(r, "id");
    auto action = r.is_object() ? r.find("action_type") : r.end();
    if (r.is_object() && action != r.end() && action->is_string() &&
        std::find(kKnownActionTypes.begin(), kKnownActionTypes.end(),
                  action->get_ref<const std::string&>()) == kKnownActionTypes.end()) {
      phantoms.push_back({{"exists", false},
                          {"rule_id", id},
                          {"target_path", "phantom category: " + action->get<std::string>()}});
      continue;
    }
    const Json* spec = r.is_object() && r.contains("target_spec") ? &r["target_spec"] : nullptr;
    std::string glob = spec ? text_member(*spec, "path_glob") : std::string();
    if (!spec || !spec->is_object() || !spec->contains("path_glob") ||
        !(*spec)["path_glob"].is_string()) {
      continue;
    }
    // A switched-off rule allows nothing; one inside the current home is current, only not
    // made yet. Those the remap switched off are listed apart, for the user to see.
    if (r.value("enabled", true) == false) {
      if (text_member(r, "notes").starts_with(kDisabledNote)) {
        switched_off.push_back({{"rule_id", id}, {"target_path", glob}});
      }
      continue;
    }
    std::string root = glob_root(glob);
    std::string compared = root_compare_form(root);
    if (common::within(compared, workspace) || common::within(compared, home)) continue;
    if (root.find(':') == std::string::npos && !root.starts_with("/")) continue;
    if (exists_on_disk(root)) continue;
    // A deny or prompt that has no safe new place is kept as it is (it widens nothing): not
    // something "Fix Paths" would change.
    if (only_narrows(&r) && !remap_of(glob, agent_home).path) continue;
    paths.push_back({{"exists", false}, {"rule_id", id}, {"target_path", glob}});
  }
  for (auto& p : phantoms) paths.push_back(std::move(p));
  bool has_stale = !paths.empty();
  // Shown as they are on disk: a lower-cased path names nothing on a case-sensitive system.
  Json report{{"active_dravimor_root", path_text(agent_home)},
              {"active_workspace_root", path_text(agent_home / "workspace")},
              {"has_stale", has_stale},
              {"stale_rules", std::move(paths)},
              {"switched_off_rules", std::move(switched_off)}};
  return report;
}

common::Result<Json> check_stale_rules(const RuleServiceTarget& target) {
  auto checked = check(target);
  if (!checked) return checked.error();
  return std::move(checked->report);
}

common::Result<Json> check_stale_rules() {
  return check_stale_rules(current_rule_target());
}

common::Result<Json> remap_stale_rules(const RuleServiceTarget& target) {
  const auto& connection = target.connection;
  if (connection.token.empty()) return common::Error{"Velmoran service not configured"};
  auto checked = check(target);
  if (!checked) return checked.error();
  const std::string workspace = path_text(target.agent_home / "workspace");

  int deleted = 0;
  int remapped = 0;
  int disabled = 0;
  Json disabled_rules = Json::array();
  auto& lg = *log();
  auto remove = [&](const std::string& id) {
    return base::send_to_service(connection, "DELETE", "/api/rules/" + base::path_segment(id))
        .success();
  };
  for (const auto& finding : checked->report["stale_rules"]) {
    std::string id = text_member(finding, "rule_id");
    std::string old_path = text_member(finding, "target_path");
    if (id.empty() || old_path.empty()) continue;
    if (old_path.starts_with(kPhantomPrefix)) {
      if (remove(id)) {
        ++deleted;
        lg.info("remap_stale_rules: deleted phantom rule {}: {}", id, old_path);
      }
      continue;
    }
    auto [under, new_path] = remap_of(old_path, target.agent_home);
    if (!exists_on_disk(under)) {
      if (remove(id)) {
        ++deleted;
        lg.info("remap_stale_rules: deleted orphaned rule {} (new path also missing: {})", id,
                new_path.value_or(under));
      }
      continue;
    }
    const Json* stored = find_rule(checked->rules, id);
    if (!new_path && only_narrows(stored)) {
      // Switching off a deny would quietly allow what it blocked.
      lg.info("remap_stale_rules: kept {} as it is: {} has no safe place under {}", id, old_path,
              under);
      continue;
    }
    if (!new_path) {
      // Re-aiming it at a whole root would widen what it allows or, for a protection deny,
      // shut the agent out of its own workspace; switched off instead, for the user to see.
      Json body{{"effect", stored ? stored->value("effect", Json()) : Json()},
                {"action_type", stored ? stored->value("action_type", Json()) : Json()},
                {"enabled", false},
                {"notes", std::string(kDisabledNote) + old_path}};
      if (base::send_to_service(connection, "PUT", "/api/rules/" + base::path_segment(id),
                                common::to_compact(body))
              .success()) {
        ++disabled;
        disabled_rules.push_back({{"rule_id", id}, {"target_path", old_path}});
        lg.warn("remap_stale_rules: disabled {}: {} has no safe place under {}", id, old_path,
                under);
      }
      continue;
    }
    Json body = remap_body(stored, *new_path, old_path);
    if (base::send_to_service(connection, "PUT", "/api/rules/" + base::path_segment(id),
                              common::to_compact(body))
            .success()) {
      ++remapped;
      lg.info("remap_stale_rules: {} \u2192 {}", old_path, *new_path);
    }
  }
  return Json{{"active_workspace_root", workspace},
              {"deleted_count", deleted},
              {"disabled_count", disabled},
              {"disabled_rules", std::move(disabled_rules)},
              {"remapped_count", remapped}};
}

common::Result<Json> remap_stale_rules() {
  return remap_stale_rules(current_rule_target());
}

}  // namespace commands::security
