#include "base/supervision/writable_folders.h"

#include <algorithm>
#include <chrono>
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
    folder_of(glob);
  }

  // The folder a path glob names: its part before the first wildcard, up to a "/".
  void folder_of(std::string glob) {
    for (auto& c : glob) {
      if (c == '\\') c = '/';
    }
    if (glob == "**" || glob == "/**" || glob == "*" || glob == "/*") {
      rules.everywhere = true;
      return;
    }
    if (glob.starts_with("~/")) glob = home.string() + glob.substr(1);
    if (!glob.starts_with('/')) return;  // relative ("**/state/cron/**"): names no folder
    std::string literal = glob.substr(0, glob.find_first_of("*?[{"));
    if (literal.size() < glob.size()) literal.resize(literal.rfind('/') + 1);
    const fs::path folder = fs::path(literal).lexically_normal();
    std::string text = folder.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const fs::path normal(text);
    // The root or the home itself (or above it): every file of the user.
    if (normal == normal.root_path() ||
        std::mismatch(normal.begin(), normal.end(), home.begin(), home.end()).first ==
            normal.end()) {
      rules.everywhere = true;
      return;
    }
    if (std::find(rules.folders.begin(), rules.folders.end(), normal) == rules.folders.end()) {
      rules.folders.push_back(normal);
    }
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
      if (effect != "allow" && effect != "prompt") continue;
      outcome.take(text_at(r, "action_type"), r.value("target_spec", Json::object()));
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
