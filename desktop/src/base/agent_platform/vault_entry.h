#pragma once

#include <optional>
#include <string>

namespace base {

// One credential of the vault, keyed by the environment variable the agent platform reads.
struct VaultEntry {
  std::string env_var;
  std::string value;  // plain; protected only inside vault.json
  std::optional<std::string> label;

  bool operator==(const VaultEntry&) const = default;
};

}  // namespace base
