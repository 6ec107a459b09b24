#include "commands/gateway/enforcement_proof.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <variant>

#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/agent_platform.h"
#include "base/ports/gateway_probes.h"
#include "base/service/service_client.h"
#include "base/service/service_connection.h"
#include "base/supervision/gateway_tool_call.h"
#include "base/supervision/supervision_clock.h"
#include "commands/gateway/logging.h"
#include "commands/gateway/own_checks.h"
#include "common/json.h"
#include "common/random.h"

namespace commands::gateway {

namespace {

constexpr std::int64_t kWindowMs = 20000;
constexpr base::Millis kRetryPause{1000};
// Real time for one exchange: what is left of the window, within bounds that let a plugin
// that asks the service answer even when the window is nearly over.
constexpr std::chrono::milliseconds kCallFloor{5000};
constexpr std::chrono::milliseconds kCallCeiling{10000};

std::chrono::milliseconds call_timeout(std::int64_t elapsed_ms) {
  const auto left = std::chrono::milliseconds(
      static_cast<std::int64_t>(static_cast<double>(kWindowMs - elapsed_ms) * base::time_scale()));
  return std::clamp(left, kCallFloor, kCallCeiling);
}

std::string fresh_nonce() {
  std::array<std::uint8_t, 16> bytes{};
  common::random_bytes(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// The id of the audit entry in which the service denied the check with `nonce`, or the reason
// it cannot say so.
std::variant<std::string, std::string> service_denied(const std::string& nonce) {
  auto reply = base::send_to_service(base::load_velmoran_config(), "GET",
                                     "/api/enforcement-canary/" + base::path_segment(nonce),
                                     std::nullopt, base::kProbeTimeout);
  if (reply.status == 200) {
    auto body = common::parse_lenient(reply.body);
    if (body && body->is_object() && body->value("decision", "") == "deny") {
      return std::variant<std::string, std::string>(std::in_place_index<0>,
                                                    body->value("log_id", ""));
    }
  }
  std::string missing =
      reply.answered()
          ? "the policy service has no decision for it (HTTP " + std::to_string(reply.status) + ")"
          : "the policy service could not be asked (" + reply.error + ")";
  return std::variant<std::string, std::string>(std::in_place_index<1>, std::move(missing));
}

}  // namespace

EnforcementProof prove_enforcement(const std::function<bool()>& go_on) {
  const auto start = std::chrono::steady_clock::now();
  EnforcementProof proof;
  const std::string nonce = fresh_nonce();
  const common::Json params = {{"command", "quenmarle-enforcement-canary " + nonce}};
  // Without the record the check still proves enforcement; its entry is then shown as anyone's.
  if (auto kept = remember_own_check(nonce); !kept) {
    log()->warn("enforcement check: its nonce could not be recorded: {}",
                common::chained_text(kept.error()));
  }
  auto finish = [&](ProofVerdict verdict, std::string detail) {
    proof.verdict = verdict;
    proof.detail = std::move(detail);
    proof.elapsed_ms = base::elapsed_ms(start);
    return proof;
  };
  while (base::elapsed_ms(start) < kWindowMs) {
    if (!go_on()) return finish(ProofVerdict::Stopped, "stopped");
    ++proof.tries;
    // Read each try: the agent's config is where the gateway takes its token from.
    const auto token = base::read_gateway_token(base::agent_config_path());
    if (token.empty()) {
      proof.detail = "the gateway token is not set";
    } else {
      auto answer = base::invoke_gateway_tool(base::gateway_port(), token, "exec", params,
                                              call_timeout(base::elapsed_ms(start)));
      if (!go_on()) return finish(ProofVerdict::Stopped, "stopped");
      if (answer && !answer->blocked) {
        return finish(ProofVerdict::Ran, "the gateway's hooks let the call through");
      }
      if (answer) {
        auto denied = service_denied(nonce);
        if (denied.index() == 0) {
          // Only this entry is the app's: the agent may send the nonce again once it saw it.
          if (auto bound = bind_own_check(nonce, std::get<0>(denied)); !bound) {
            log()->warn("enforcement check: its audit entry could not be recorded: {}",
                        common::chained_text(bound.error()));
          }
          return finish(ProofVerdict::Proven, "blocked by the policy service");
        }
        proof.detail = "the gateway blocked the check, but " + std::get<1>(denied);
      } else {
        proof.detail = answer.error().message;
      }
    }
    base::pause(kRetryPause);
  }
  return finish(ProofVerdict::NoProof, proof.detail);
}

}  // namespace commands::gateway
