/*
 * Turns each ServiceEvent alternative into a compact JSON object. The "type" field names the
 * alternative, and that alternative's fields sit beside it.
 */
#include "velmoran/service/service_event.h"

#include "common/json.h"

namespace velmoran::service {
namespace {

// Inherits every lambda's call operator, so std::visit picks the overload matching the active
// alternative.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Deduction guide that lets Overloaded{...} be built from lambdas without naming their types.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Absent text becomes JSON null instead of leaving the key out, so prompt_pending always carries a
// subject field.
common::OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? common::OrderedJson(*text) : common::OrderedJson(nullptr);
}

}  // namespace

std::string event_to_json(const ServiceEvent& event) {
  common::OrderedJson out = common::OrderedJson::object();
  // Each lambda takes one concrete type, so an alternative without a lambda here makes std::visit
  // fail to compile. A new event type must therefore be added to this set.
  std::visit(Overloaded{
                 [&](const PromptPendingEvent& e) {
                   out["type"] = "prompt_pending";
                   out["prompt_id"] = e.prompt_id;
                   out["action_type"] = e.action_type;
                   out["tool_name"] = e.tool_name;
                   out["subject"] = optional_text(e.subject);
                 },
                 [&](const PromptDecidedEvent& e) {
                   out["type"] = "prompt_decided";
                   out["prompt_id"] = e.prompt_id;
                   out["decision"] = e.decision;
                 },
                 [&](const KillSwitchChangedEvent& e) {
                   out["type"] = "kill_switch_changed";
                   out["enabled"] = e.enabled;
                 },
                 [&](const OnlineModeChangedEvent& e) {
                   out["type"] = "online_mode_changed";
                   out["mode"] = e.mode;
                 },
                 [&](const AuditEntryEvent& e) {
                   out["type"] = "audit_entry";
                   out["log_id"] = e.log_id;
                   out["seq"] = e.seq;
                   out["action_type"] = e.action_type;
                   out["decision"] = e.decision;
                 },
                 [&](const VelmoranModeChangedEvent& e) {
                   out["type"] = "velmoran_mode_changed";
                   out["mode"] = e.mode;
                 },
             },
             event);
  return common::to_compact(out);
}

}  // namespace velmoran::service
