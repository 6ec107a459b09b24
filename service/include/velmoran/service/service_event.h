// Events that handlers broadcast to every open event stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace velmoran::service {

struct PromptPendingEvent {
  std::string prompt_id;
  std::string action_type;
  std::string tool_name;
  std::optional<std::string> subject;
};

struct PromptDecidedEvent {
  std::string prompt_id;
  std::string decision;
};

struct KillSwitchChangedEvent {
  bool enabled = false;
};

struct OnlineModeChangedEvent {
  std::string mode;
};

struct AuditEntryEvent {
  std::string log_id;
  std::int64_t seq = 0;
  std::string action_type;
  std::string decision;
};

struct VelmoranModeChangedEvent {
  std::string mode;
};

using ServiceEvent =
    std::variant<PromptPendingEvent, PromptDecidedEvent, KillSwitchChangedEvent,
                 OnlineModeChangedEvent, AuditEntryEvent, VelmoranModeChangedEvent>;

// Compact JSON, "type" first, then the members in declaration order.
std::string event_to_json(const ServiceEvent& event);

}  // namespace velmoran::service
