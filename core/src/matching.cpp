/*
 * Decides whether a policy rule applies to an action request, and which of several rules decides
 * it. request_targets pulls the path, host and command out of the params once, so deciding_rule
 * can test every rule against the same targets. rule_matches_request checks fields in a fixed
 * order and stops at the first mismatch, logging the reason at debug level.
 */
#include "velmoran/core/matching.h"

#include "common/log.h"
#include "policy_log.h"
#include "velmoran/core/glob.h"
#include "velmoran/core/targets.h"
#include "velmoran/core/text_forms.h"

namespace velmoran::core {

spdlog::logger& policy_log() {
  // Created on the first call and shared by all later callers.
  static const std::shared_ptr<spdlog::logger> log = common::logger("velmoran_core::policy");
  return *log;
}

namespace {

// An empty string counts as unset, so an empty glob or pattern does not scope the rule.
bool set(const std::optional<std::string>& field) {
  return field && !field->empty();
}

// `path` is already in normal form.
bool normalized_path_matches_glob(std::string_view path, std::string_view glob) {
  std::string g(glob);
  for (char& c : g) {
    if (c == '\\') c = '/';
  }
  // Windows-form paths and globs compare without case, as that file system does.
  if (paths_case_insensitive() || has_drive_prefix(g) || has_drive_prefix(path)) g = to_lower(g);
  return glob_matches(g, path);
}

bool host_matches(std::string_view pattern, std::string_view host) {
  if (pattern == "*") return true;
  // "*.corp.test" matches "corp.test" itself and names such as "a.b.corp.test". It does not match
  // "xcorp.test", because the byte before the suffix must be a dot.
  if (pattern.starts_with("*.")) {
    std::string_view rest = pattern.substr(2);
    if (host == rest) return true;
    if (host.size() > rest.size() && host.ends_with(rest) &&
        host[host.size() - rest.size() - 1] == '.') {
      return true;
    }
  }
  // Without a wildcard, the host must equal the pattern exactly, case included.
  return host == pattern;
}

std::string format_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"' + items[i] + '"';
  }
  return out + "]";
}

}  // namespace

RequestTargets request_targets(const ActionRequest& request) {
  return RequestTargets{extract_path(request.params), extract_host(request.params),
                        extract_rule_command(request.params)};
}

const Rule* deciding_rule(const std::vector<Rule>& rules, const ActionRequest& request,
                          const RequestTargets& targets) {
  const Rule* best = nullptr;
  for (const Rule& rule : rules) {
    // Example: rules of precedence 5, 9 and 9 all match; the first 9 wins, because the second only
    // ties it.
    if (!rule_matches_request(rule, request, targets)) continue;
    // Strictly higher only: among equal precedences the rule read first wins.
    if (best == nullptr || rule.precedence > best->precedence) best = &rule;
  }
  return best;
}

bool grant_covers_action(const Grant& grant, ActionType action) {
  const Json& spec = grant.rule_like_spec;
  // A spec that is not an object, or that has no string action_type, sets no action limit, so the
  // grant covers every action. A name parsing to Unknown does the same.
  if (!spec.is_object()) return true;
  auto named = spec.find("action_type");
  if (named == spec.end() || !named->is_string()) return true;
  ActionType a = parse_action_type(named->get_ref<const std::string&>());
  return a == action || a == ActionType::Unknown;
}

bool path_matches_glob(std::string_view path, std::string_view glob) {
  return normalized_path_matches_glob(normalize_path(path), glob);
}

bool rule_matches_request(const Rule& rule, const ActionRequest& request) {
  return rule_matches_request(rule, request, request_targets(request));
}

bool rule_matches_request(const Rule& rule, const ActionRequest& request,
                          const RequestTargets& targets) {
  if (!rule.enabled) return false;
  auto& log = policy_log();
  const auto& id = rule.id;
  // A rule with action type Unknown applies to every action type.
  if (rule.action_type != ActionType::Unknown && rule.action_type != request.action_type) {
    log.debug("  rule '{}': SKIP action mismatch (rule={}, request={})", id,
              to_text(rule.action_type), to_text(request.action_type));
    return false;
  }
  // A subject of "*" accepts requests with or without one; any other subject must equal the
  // request's exactly.
  if (rule.subject != "*") {
    if (!request.subject) {
      log.debug("  rule '{}': SKIP subject required but request has none", id);
      return false;
    }
    if (*request.subject != rule.subject) {
      log.debug("  rule '{}': SKIP subject mismatch (rule={}, request={})", id, rule.subject,
                *request.subject);
      return false;
    }
  }
  const TargetSpec& spec = rule.target_spec;
  if (set(spec.path_glob)) {
    // A scoped rule never matches a request without a path; host and command below work the same
    // way.
    if (!targets.path) {
      log.debug("  rule '{}': SKIP scoped rule but request has no path", id);
      return false;
    }
    if (!normalized_path_matches_glob(*targets.path, *spec.path_glob)) {
      log.debug("  rule '{}': SKIP path mismatch (glob='{}', path='{}')", id, *spec.path_glob,
                *targets.path);
      return false;
    }
  }
  if (set(spec.host_pattern)) {
    if (!targets.host) {
      log.debug("  rule '{}': SKIP host required but request has none", id);
      return false;
    }
    if (!host_matches(*spec.host_pattern, *targets.host)) {
      log.debug("  rule '{}': SKIP host mismatch (pattern='{}', host='{}')", id, *spec.host_pattern,
                *targets.host);
      return false;
    }
  }
  if (set(spec.cmd_pattern)) {
    if (!targets.command) {
      log.debug("  rule '{}': SKIP cmd required but request has none", id);
      return false;
    }
    if (!wildcard_matches(*spec.cmd_pattern, *targets.command)) {
      log.debug("  rule '{}': SKIP cmd mismatch (pattern='{}', cmd='{}')", id, *spec.cmd_pattern,
                *targets.command);
      return false;
    }
  }
  // Tool names compare without case, unlike subjects and allowed actions.
  if (set(spec.tool_name) && to_lower(*spec.tool_name) != to_lower(request.tool_name)) {
    log.debug("  rule '{}': SKIP tool_name mismatch (rule='{}', request='{}')", id, *spec.tool_name,
              request.tool_name);
    return false;
  }
  if (spec.allowed_actions && !spec.allowed_actions->empty()) {
    const Json* action = nullptr;
    // The request's "action" param must be a string listed exactly in allowed_actions. A missing,
    // non-string or unlisted action fails the rule.
    if (request.params.is_object()) {
      auto it = request.params.find("action");
      if (it != request.params.end() && it->is_string()) action = &*it;
    }
    if (action == nullptr) {
      log.debug("  rule '{}': SKIP allowed_actions required but request has no 'action' param", id);
      return false;
    }
    const auto& text = action->get_ref<const std::string&>();
    const auto& allowed = *spec.allowed_actions;
    if (std::find(allowed.begin(), allowed.end(), text) == allowed.end()) {
      // format_list builds a string, so it runs only when debug lines are kept.
      if (log.should_log(spdlog::level::debug)) {
        log.debug("  rule '{}': SKIP action '{}' not in allowed {}", id, text,
                  format_list(allowed));
      }
      return false;
    }
  }
  log.debug("  rule '{}': MATCH (effect={}, precedence={})", id, to_text(rule.effect),
            rule.precedence);
  return true;
}

}  // namespace velmoran::core
