// Tests that need the agent's sandbox skip, with the reason printed, where bubblewrap cannot
// start (not installed, user namespaces switched off, a root that is not a mount point).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/sandbox.h"

namespace testing_support {

// Probes the bubblewrap the app uses (QUENMARLE_BWRAP when set), so a missing one there
// stands for a machine without it.
inline std::optional<std::string> sandbox_unavailable() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    const char* set = std::getenv("QUENMARLE_BWRAP");
    const auto probe = platform::probe_sandbox(
        set != nullptr && *set != '\0' ? std::filesystem::path(set) : platform::find_bwrap());
    if (probe.ok) return std::nullopt;
    return "bubblewrap cannot start here: " + probe.reason;
  }();
  return reason;
}

}  // namespace testing_support

#define QM_SKIP_WITHOUT_SANDBOX()                                                \
  do {                                                                           \
    if (auto why = testing_support::sandbox_unavailable()) GTEST_SKIP() << *why; \
  } while (0)
