// Reading a file the agent can write (its config, auth profiles, models.json, workspace files)
// by its path. Such a file is hostile input: a link could point it at the service's config, a
// pipe could stall the reader, a huge file could exhaust memory. Whatever lies beneath the
// agent's folders is reached through the file kit (common/beneath.h) from a base opened once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/beneath.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace base {

// Enough for any config, profile list or workspace note; a larger one is not the agent's text.
inline constexpr std::uintmax_t kAgentFileMaxBytes = 16u * 1024u * 1024u;

// Opens `path` for reading, never blocking on a pipe, and only when it is a regular file. A
// path inside the agent's home is reached beneath it, following no link on the way; any other
// path only refuses a link at its last component. `fault`, when given, says why it failed.
common::Result<common::UniqueFd> open_agent_file(const std::filesystem::path& path,
                                                 common::FileFault* fault = nullptr);

// The whole file, opened as above, refused when it holds more than `max_bytes`.
common::Result<std::string> read_agent_file(const std::filesystem::path& path,
                                            std::uintmax_t max_bytes = kAgentFileMaxBytes,
                                            common::FileFault* fault = nullptr);

// `path` relative to the agent's home, or an error when it lies elsewhere.
common::Result<std::filesystem::path> agent_home_relative(const std::filesystem::path& path);

// Opens a folder inside the agent's home, making the missing ones on the way (0700); a link on
// the way is refused, naming it.
common::Result<common::Folder> make_agent_dir(const std::filesystem::path& path);

// Writes a whole file inside the agent's home atomically (write_beneath), making the folders
// missing on the way (0700). A link anywhere beneath the home is refused, naming it.
common::Status write_agent_file(const std::filesystem::path& path, std::string_view data,
                                mode_t mode = 0600);

// Removes a file, link or folder inside the agent's home (remove_beneath): a link is removed
// itself, a link on the way is refused. Nothing there is no error; `found`, when given, says
// whether there was anything.
common::Status remove_agent_path(const std::filesystem::path& path, bool* found = nullptr);

// The agent's home as the kit's base, made first when missing: the home is the app's to make,
// only what lies below it is the agent's.
common::Result<common::Folder> open_agent_home();

}  // namespace base
