/*
 * Asks the policy service over GET /api/killswitch whether the kill switch is on, and gates
 * gateway starts on that answer. ask_kill_switch reduces the reply to true, false, or no answer
 * with a failure text. kill_switch_allows_start lets a start through without asking outside full
 * agent mode; in that mode it allows a start only on a definite false.
 */
#include "commands/gateway/kill_switch_gate.h"

#include <chrono>

#include "base/agent_platform/agent_platform.h"
#include "base/service/service_client.h"
#include "base/service/service_connection.h"
#include "commands/gateway/logging.h"
#include "common/json.h"

namespace commands::gateway {

namespace {

struct SwitchAnswer {
  std::optional<bool> on;
  std::string failure;  // when it did not say
};

// A failed request, an unparsable body, or a non-boolean enabled field such as {"enabled": "no"}
// gives no answer. The 5 s timeout bounds how long a start can wait here.
SwitchAnswer ask_kill_switch() {
  const auto answer = base::send_to_service(base::load_velmoran_config(), "GET", "/api/killswitch",
                                            std::nullopt, std::chrono::seconds(5));
  const auto body =
      answer.success() ? common::parse_lenient(answer.body) : std::optional<common::Json>{};
  const auto* enabled = body && body->is_object() && body->contains("enabled")
                            ? &(*body)["enabled"]
                            : static_cast<const common::Json*>(nullptr);
  // The failure text is the HTTP status when the service answered, e.g. "status 500", and
  // otherwise the connection error.
  if (enabled == nullptr || !enabled->is_boolean()) {
    return {std::nullopt,
            answer.answered() ? "status " + std::to_string(answer.status) : answer.error};
  }
  return {enabled->get<bool>(), {}};
}

}  // namespace

std::optional<bool> kill_switch_on() {
  return ask_kill_switch().on;
}

common::Status kill_switch_allows_start() {
  if (!base::full_agent_mode()) return {};
  const auto answer = ask_kill_switch();
  if (!answer.on) {
    log()->warn("start_gateway: REFUSED — full agent mode and the kill switch cannot be read ({})",
                answer.failure);
    return common::Error{
        "Gateway start refused: in full agent mode the kill switch must be known to be off, and "
        "the Velmoran service did not say."};
  }
  if (*answer.on) {
    log()->info("start_gateway: REFUSED — kill switch on in full agent mode");
    return common::Error{
        "Gateway start refused: the kill switch is on. In full agent mode your AI stays stopped "
        "until you turn the kill switch off on the Dashboard."};
  }
  return {};
}

}  // namespace commands::gateway
