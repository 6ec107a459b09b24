// Proof that the gateway's plugin enforces: the gateway runs one reserved exec through its hooks,
// which only the policy service itself denies; the proof holds when the gateway says the call
// was blocked and the service, asked with the admin token, confirms that it denied this very
// call. A heartbeat proves nothing: anyone holding the plugin token can post one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace commands::gateway {

enum class ProofVerdict {
  Proven,
  Ran,      // the gateway ran the call: nothing enforces
  NoProof,  // no confirmed block within the window
  Stopped,  // `go_on` said stop
};

struct EnforcementProof {
  ProofVerdict verdict = ProofVerdict::NoProof;
  std::string detail;  // what the last try found
  int tries = 0;
  std::int64_t elapsed_ms = 0;
};

// Tries for up to 20 s of supervision time; blocks its thread.
EnforcementProof prove_enforcement(const std::function<bool()>& go_on);

}  // namespace commands::gateway
