// The folders the rules could let the agent write: what its sandbox binds writable.
#pragma once

#include <filesystem>
#include <vector>

#include "common/json.h"

namespace base {

struct VelmoranConnection;

struct WritableRules {
  // Folders that enabled allow or prompt rules (and allowing grants) for writes or exec name.
  std::vector<std::filesystem::path> folders;
  // A rule for writes anywhere ("**", no path at all): the home's data folders are writable.
  bool everywhere = false;
  // Folders that enabled deny rules for writes name: they stay read-only inside the others.
  std::vector<std::filesystem::path> denied;
  bool operator==(const WritableRules&) const = default;
};

// From the service's rules and grants as listed; `home` expands "~".
WritableRules writable_rules_of(const common::Json& rules, const common::Json& grants,
                                const std::filesystem::path& home);

// Asks the service; when it cannot answer, no folder beyond the default set (fail closed).
WritableRules fetch_writable_rules(const VelmoranConnection& connection,
                                   const std::filesystem::path& home);

}  // namespace base
