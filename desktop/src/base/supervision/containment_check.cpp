#include "base/supervision/containment_check.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/supervision/output_handover.h"
#include "base/supervision/supervision_clock.h"
#include "platform/sandbox.h"
#include "platform/socket_probe.h"

namespace base {

namespace {

namespace fs = std::filesystem;

// QUENMARLE_BWRAP names another bubblewrap binary (a setting; tests point it at a missing
// one); it must pass the same checks as the system's.
fs::path bwrap_binary() {
  if (const char* set = std::getenv("QUENMARLE_BWRAP"); set != nullptr && *set != '\0') {
    return set;
  }
  return platform::find_bwrap();
}

struct Tools {
  fs::path bwrap;
  fs::path library;
  bool operator==(const Tools&) const = default;
};

// A check run from inside the sandbox, as the command it guards will run; the first that
// fails decides why the agent is not contained.
using InsideCheck = platform::SandboxProbe (*)(const Tools&);

platform::SandboxProbe nodump_takes_effect(const Tools& tools) {
  return platform::probe_nodump(tools.bwrap, tools.library);
}

// An abstract socket of the app's own, listening outside for that moment, answers nothing
// inside: the sandbox shares the network namespace.
platform::SandboxProbe unix_sockets_out_of_reach(const Tools& tools) {
  return platform::probe_unix_sockets(tools.bwrap, platform::find_socket_probe());
}

platform::SandboxProbe output_reaches_the_command_alone(const Tools& tools) {
  return probe_output_handover(tools.bwrap, tools.library);
}

constexpr InsideCheck kInsideChecks[] = {&nodump_takes_effect, &unix_sockets_out_of_reach,
                                         &output_reaches_the_command_alone};

struct Cache {
  std::mutex mutex;            // held while checking, so that concurrent runs share one check
  std::optional<Tools> tools;  // what the kept outcome was checked with
  ContainmentCheck kept;
  std::chrono::steady_clock::time_point checked_at;
  std::atomic<std::uint64_t> runs{0};
};
Cache& cache() {
  static Cache c;
  return c;
}

// Without the library the sandbox still stands, but the agent could reach into the program it
// runs under: not contained, and said why.
ContainmentCheck run_checks(const Tools& tools) {
  cache().runs.fetch_add(1);
  ContainmentCheck out;
  out.bwrap = tools.bwrap;
  const auto sandbox = platform::probe_sandbox(tools.bwrap);
  out.containment = {sandbox.ok, sandbox.reason, sandbox.ok};
  if (!sandbox.ok) return out;
  for (const InsideCheck check : kInsideChecks) {
    const auto inside = check(tools);
    if (!inside.ok) {
      out.containment = {false, inside.reason, true};
      return out;
    }
  }
  out.nodump = tools.library;
  return out;
}

// Needs the cache's lock.
ContainmentCheck check_and_keep(const Tools& tools) {
  auto checked = run_checks(tools);
  cache().tools = tools;
  cache().kept = checked;
  cache().checked_at = std::chrono::steady_clock::now();
  return checked;
}

// Needs the cache's lock.
bool kept_holds(const Tools& tools, KeptFailure failure) {
  if (cache().tools != tools) return false;
  if (cache().kept.containment.contained) return true;
  return failure == KeptFailure::kServes &&
         elapsed_ms(cache().checked_at) < kFailedCheckKept.count();
}

Tools tools_now() {
  return {bwrap_binary(), platform::find_nodump_library()};
}

}  // namespace

ContainmentCheck check_containment() {
  const Tools tools = tools_now();
  std::lock_guard lock(cache().mutex);
  return check_and_keep(tools);
}

ContainmentCheck cached_containment(KeptFailure failure) {
  const Tools tools = tools_now();
  std::lock_guard lock(cache().mutex);
  if (kept_holds(tools, failure)) return cache().kept;
  return check_and_keep(tools);
}

std::uint64_t containment_checks_run() {
  return cache().runs.load();
}

}  // namespace base
