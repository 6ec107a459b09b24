// Reading a file the agent can write (its config, auth profiles, models.json, workspace files)
// by its path. Such a file is hostile input: a link could point it at the service's config, a
// pipe could stall the reader, a huge file could exhaust memory. Whatever lies beneath the
// agent's folders is reached through the file kit (common/beneath.h) from a base opened once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/beneath.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace base {

// Enough for any config, profile list or workspace note; a larger one is not the agent's text.
inline constexpr std::uintmax_t kAgentFileMaxBytes = 16u * 1024u * 1024u;

// Opens `path` for reading without following a link at its last component, never blocking on
// a pipe, and only when it is a regular file. `fault`, when given, says why it failed.
common::Result<common::UniqueFd> open_agent_file(const std::filesystem::path& path,
                                                 common::FileFault* fault = nullptr);

// The whole file, opened as above, refused when it holds more than `max_bytes`.
common::Result<std::string> read_agent_file(const std::filesystem::path& path,
                                            std::uintmax_t max_bytes = kAgentFileMaxBytes,
                                            common::FileFault* fault = nullptr);

// The agent's home as the kit's base, made first when missing: the home is the app's to make,
// only what lies below it is the agent's.
common::Result<common::Folder> open_agent_home();

}  // namespace base
