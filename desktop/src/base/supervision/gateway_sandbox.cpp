#include "base/supervision/gateway_sandbox.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/logging.h"
#include "base/supervision/gateway_state.h"
#include "common/log.h"
#include "platform/app_folders.h"
#include "platform/sandbox.h"

namespace base {

namespace {

struct Last {
  std::mutex mutex;
  std::optional<Containment> started;  // of the last gateway start
};
Last& last() {
  static Last l;
  return l;
}

// QUENMARLE_BWRAP names another bubblewrap binary (a setting; tests point it at a missing
// one); else the system's.
std::filesystem::path bwrap_binary() {
  if (const char* set = std::getenv("QUENMARLE_BWRAP"); set != nullptr && *set != '\0') {
    return set;
  }
  return platform::find_bwrap();
}

Containment probe_now() {
  const auto probe = platform::probe_sandbox(bwrap_binary());
  return {probe.ok, probe.reason};
}

}  // namespace

std::vector<std::string> contained_gateway_argv(const std::vector<std::string>& argv,
                                                const std::filesystem::path& plugin_dir) {
  Containment outcome = probe_now();
  std::vector<std::string> out = argv;
  if (outcome.contained) {
    platform::SandboxSpec spec;
    spec.bwrap = bwrap_binary();
    // The service's data folder is the app's too (config with the tokens, store, vault and
    // its key, decision key); the app's logs sit beside the agent's home.
    spec.hidden = {platform::app_data_dir(), platform::logs_dir()};
    if (!plugin_dir.empty()) spec.read_only = {plugin_dir};
    out = platform::sandbox_argv(spec, argv);
    log()->info("start_gateway: the gateway runs in the bubblewrap sandbox ({})",
                spec.bwrap.string());
  } else {
    log()->error("start_gateway: {} \u2014 the gateway starts without the sandbox: {}",
                 kNotContained, outcome.reason);
  }
  std::lock_guard lock(last().mutex);
  last().started = std::move(outcome);
  return out;
}

Containment agent_containment() {
  if (gateway_child_pid()) {
    std::lock_guard lock(last().mutex);
    if (last().started) return *last().started;
  }
  return probe_now();
}

}  // namespace base
