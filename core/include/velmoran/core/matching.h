// Whether one rule applies to one request. Debug lines say why each enabled rule was
// skipped or matched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmoran/core/records.h"

namespace velmoran::core {

// Targets looked up once per request and shared by every rule test.
struct RequestTargets {
  std::optional<std::string> path;  // normal form
  std::optional<std::string> host;
  std::optional<std::string> command;  // the rule command (not the inspection text)
};
RequestTargets request_targets(const ActionRequest& request);

bool rule_matches_request(const Rule& rule, const ActionRequest& request);
bool rule_matches_request(const Rule& rule, const ActionRequest& request,
                          const RequestTargets& targets);

// The rule that decides among `rules` (in the store's order): the highest precedence, and
// among equal precedences the rule listed first. nullptr when none matches.
const Rule* deciding_rule(const std::vector<Rule>& rules, const ActionRequest& request,
                          const RequestTargets& targets);

// Whether a grant's spec lets it apply to `action` for some tool.
bool grant_covers_action(const Grant& grant, ActionType action);

// `path` is normalised first; the glob's backslashes become "/" and it follows the path's
// case rule (lower-cased for Windows-form globs or case-insensitive platforms).
bool path_matches_glob(std::string_view path, std::string_view glob);

}  // namespace velmoran::core
