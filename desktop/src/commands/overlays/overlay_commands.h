// The approval and reminder overlays: small always-on-top windows found by their labels.
#pragma once

#include <optional>
#include <string_view>

#include "common/result.h"
#include "webview/shell.h"

namespace app {
class CommandTable;
}

namespace commands::overlays {

inline constexpr std::string_view kPromptOverlay = "prompt-overlay";
inline constexpr std::string_view kReminderOverlay = "reminder-overlay";

// Where an overlay of `label` is put on a monitor (logical pixels), or its fallback without
// one.
shell::Position overlay_position(std::string_view label, const std::optional<shell::Monitor>& m);

// Shows the overlay again when it exists, else creates it near the bottom-right corner.
common::Status show_overlay(shell::Shell& shell, std::string_view label);
// Asks the overlay to close as the user would; nothing when it was never created.
void close_overlay(shell::Shell& shell, std::string_view label);

bool is_overlay(std::string_view label);

void register_overlay_commands(app::CommandTable& table);

}  // namespace commands::overlays
