#include "base/supervision/writable_folders.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "base/logging.h"
#include "base/service/service_client.h"
#include "base/service/service_connection.h"
#include "common/log.h"

namespace base {

namespace {

namespace fs = std::filesystem;
using common::Json;

bool grants_writes(const std::string& action) {
  return action == "fs_write" || action == "fs_delete" || action == "fs_rename" ||
         action == "fs_mkdir" || action == "exec";
}

std::string text_at(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool changes_files(const std::string& action) {
  return action == "fs_write" || action == "fs_delete" || action == "fs_rename" ||
         action == "fs_mkdir";
}

// What a path glob names: every file (a wildcard alone, the root, the home or above it), a
// folder (its part before the first wildcard, up to a "/"), or nothing (a relative glob).
struct Named {
  bool everything = false;
  std::optional<fs::path> folder;
};

Named named_by(std::string glob, const fs::path& home) {
  for (auto& c : glob) {
    if (c == '\\') c = '/';
  }
  if (glob == "**" || glob == "/**" || glob == "*" || glob == "/*") return {true, {}};
  if (glob.starts_with("~/")) glob = home.string() + glob.substr(1);
  if (!glob.starts_with('/')) return {};  // relative ("**/state/cron/**"): names no folder
  std::string literal = glob.substr(0, glob.find_first_of("*?[{"));
  if (literal.size() < glob.size()) literal.resize(literal.rfind('/') + 1);
  std::string text = fs::path(literal).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path normal(text);
  if (normal == normal.root_path() ||
      std::mismatch(normal.begin(), normal.end(), home.begin(), home.end()).first == normal.end()) {
    return {true, {}};
  }
  return {false, normal};
}

void add_once(std::vector<fs::path>& folders, const fs::path& folder) {
  if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
    folders.push_back(folder);
  }
}

struct RuleReader {
  WritableRules& rules;
  const fs::path& home;

  // One allowing rule or grant: its action type and its target.
  void take(const std::string& action, const Json& target) {
    if (!grants_writes(action)) return;
    const std::string glob = text_at(target, "path_glob");
    if (glob.empty()) {
      // A write rule for any path; an exec rule without a path names no folder.
      const bool narrowed =
          !text_at(target, "tool_name").empty() || !text_at(target, "cmd_pattern").empty() ||
          !text_at(target, "secret_name").empty() || !text_at(target, "config_key").empty();
      if (action != "exec" && !narrowed) rules.everywhere = true;
      return;
    }
    const Named named = named_by(glob, home);
    if (named.everything) rules.everywhere = true;
    if (named.folder) add_once(rules.folders, *named.folder);
  }

  // One denying rule: only a folder it names counts; one for every file leaves the rest to the
  // policy, or nothing would stay writable.
  void take_denied(const std::string& action, const Json& target) {
    if (!changes_files(action)) return;
    const std::string glob = text_at(target, "path_glob");
    if (glob.empty()) return;
    if (auto folder = named_by(glob, home).folder) add_once(rules.denied, *folder);
  }
};

}  // namespace

WritableRules writable_rules_of(const Json& rules, const Json& grants, const fs::path& home) {
  WritableRules out;
  RuleReader outcome{out, home};
  if (rules.is_array()) {
    for (const auto& r : rules) {
      if (!r.is_object() || r.value("enabled", true) != true) continue;
      const std::string effect = text_at(r, "effect");
      const Json target = r.value("target_spec", Json::object());
      if (effect == "deny") outcome.take_denied(text_at(r, "action_type"), target);
      if (effect != "allow" && effect != "prompt") continue;
      outcome.take(text_at(r, "action_type"), target);
    }
  }
  if (grants.is_array()) {
    for (const auto& g : grants) {
      if (!g.is_object() || text_at(g, "decision") != "allow") continue;
      const Json spec = g.value("rule_like_spec", Json::object());
      if (!spec.is_object()) continue;
      const Json target = spec.contains("target_spec") ? spec["target_spec"] : spec;
      // A grant is narrowed to its tool; only a path makes it name a folder.
      if (!text_at(target, "path_glob").empty()) {
        outcome.take(text_at(spec, "action_type"), target);
      }
    }
  }
  std::sort(out.folders.begin(), out.folders.end());
  std::sort(out.denied.begin(), out.denied.end());
  return out;
}

WritableRules fetch_writable_rules(const VelmoranConnection& connection, const fs::path& home) {
  auto rules = fetch_list(connection, "/api/rules", "rules", "Failed to list rules",
                          std::chrono::seconds(5));
  if (!rules) {
    log()->warn("sandbox: the rules cannot be had ({}); only the default folders are writable",
                common::chained_text(rules.error()));
    return {};
  }
  auto grants = fetch_list(connection, "/api/grants", "grants", "Failed to list grants",
                           std::chrono::seconds(5));
  return writable_rules_of(*rules, grants ? *grants : Json::array(), home);
}

}  // namespace base
