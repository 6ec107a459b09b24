// The agent's bootstrap files in its workspace: TAMSK.MD, TAMSK-USER.md, the pointer in
// AGENTS.md, the hatching templates; and the agent's name from IDENTITY.md.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace commands::memory {

// {ok: true, path}; "Failed to write TAMSK.MD: …" when the file cannot be written (the
// workspace folder is not created here).
common::Result<common::Json> generate_tamsk_md();

// Creates AGENTS.md with the pointer, or appends it when the file does not mention TAMSK.MD.
void ensure_agents_md_tamsk_pointer(const std::filesystem::path& agents_md);

// Where the shipped templates are looked for, in order.
std::vector<std::filesystem::path> hatching_template_candidates();
// Copies the templates into the workspace: the immutable ones always, the others only once.
void deploy_hatching_templates(const std::vector<std::filesystem::path>& candidates);

// The "**Name:**" line of IDENTITY.md, or "".
std::string read_agent_name();

}  // namespace commands::memory
