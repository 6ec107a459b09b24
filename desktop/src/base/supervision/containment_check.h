// Whether a program started in the app's sandbox is contained, proven by running checks inside
// the sandbox. Each gateway start checks again; the runs of the agent platform's CLI and npm
// take the last passing check while the same bubblewrap and library are in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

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

// Runs every check now and keeps a pass for later runs.
ContainmentCheck check_containment();

// The kept pass when bubblewrap and the library are the same as then; else checks now. A
// failure is never kept: the next run checks again.
ContainmentCheck cached_containment();

// How many times the checks ran in this process (for tests of the caching).
std::uint64_t containment_checks_run();

}  // namespace base
