// The fixed texts the app writes into the agent's workspace.
#pragma once

#include <string_view>

namespace commands::memory {

// "TAMSK.MD": the read-only bootstrap every model in the agent platform reads first.
std::string_view tamsk_bootstrap_text();
// "TAMSK-USER.md" as first written: the user's own preferences and overrides.
std::string_view tamsk_user_scaffold();
// Appended to "AGENTS.md" so the agent reads both files at every session start.
std::string_view agents_md_pointer_block();
std::string_view agents_md_title();

}  // namespace commands::memory
