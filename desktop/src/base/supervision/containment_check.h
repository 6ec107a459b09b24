// Whether a program started in the app's sandbox is contained, proven by running checks inside
// the sandbox. Each gateway start checks again; the runs of the agent platform's CLI and npm,
// and status calls, take the last check while the same bubblewrap and library are in place (a
// failing one only for a while).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/supervision/supervision_clock.h"

namespace base {

struct Containment {
  bool contained = false;
  std::string reason;  // why not, when not
  // In the bubblewrap sandbox, contained or not (the child is then the sandbox, not the
  // program it runs).
  bool sandboxed = false;
};

struct ContainmentCheck {
  std::filesystem::path bwrap;
  std::filesystem::path nodump;  // the preload library, when it takes effect
  Containment containment;
};

// How long a failing check stands in for a new one: status polls do not run bubblewrap each
// time, and a fix the user makes shows without a gateway start.
inline constexpr Millis kFailedCheckKept{60'000};

// Runs every check now and keeps the outcome for later runs.
ContainmentCheck check_containment();

// Whether a kept failure stands in for a new check: for a status, yes (within
// kFailedCheckKept); for a run about to start, no (a passing check may come now).
enum class KeptFailure { kServes, kChecksAgain };

// The kept outcome when bubblewrap and the library are the same as then (a failure as
// `failure` says); else checks now.
ContainmentCheck cached_containment(KeptFailure failure);

// How many times the checks ran in this process (for tests of the caching).
std::uint64_t containment_checks_run();

}  // namespace base
