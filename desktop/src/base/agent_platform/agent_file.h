// The one way the app reads a file the agent can write (its config, auth profiles, models.json,
// workspace files, the memory inbox). Such a file is hostile input: a link could point it at
// the service's config, a pipe could stall the reader, a huge file could exhaust memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace base {

// Enough for any config, profile list or workspace note; a larger one is not the agent's text.
inline constexpr std::uintmax_t kAgentFileMaxBytes = 16u * 1024u * 1024u;

enum class AgentFileFault { None, Missing, Link, NotRegular, TooLarge, Io };

// Opens `path` for reading without following a link at its last component, never blocking on
// a pipe, and only when it is a regular file. `fault`, when given, says why it failed.
common::Result<common::UniqueFd> open_agent_file(const std::filesystem::path& path,
                                                 AgentFileFault* fault = nullptr);

// The whole file, opened as above, refused when it holds more than `max_bytes`.
common::Result<std::string> read_agent_file(const std::filesystem::path& path,
                                            std::uintmax_t max_bytes = kAgentFileMaxBytes,
                                            AgentFileFault* fault = nullptr);

// Opens the folder `relative` under the trusted folder `root`, one component at a time with
// openat and O_NOFOLLOW, so no link anywhere below `root` is followed. "." and ".." and
// absolute names are refused. An empty `relative` opens `root` itself.
common::Result<common::UniqueFd> open_dir_beneath(const std::filesystem::path& root,
                                                  const std::filesystem::path& relative,
                                                  AgentFileFault* fault = nullptr);

// Like open_agent_file, for `relative` under `root` with no link followed on the way.
common::Result<common::UniqueFd> open_file_beneath(const std::filesystem::path& root,
                                                   const std::filesystem::path& relative,
                                                   AgentFileFault* fault = nullptr);
common::Result<std::string> read_file_beneath(const std::filesystem::path& root,
                                              const std::filesystem::path& relative,
                                              std::uintmax_t max_bytes = kAgentFileMaxBytes,
                                              AgentFileFault* fault = nullptr);

// The file's name under `dir_fd` opened as a regular file (no link, no pipe); `shown` names it
// in errors.
common::Result<common::UniqueFd> open_file_at(int dir_fd, const std::string& name,
                                              const std::filesystem::path& shown,
                                              AgentFileFault* fault = nullptr);
// The subfolder `name` of `dir_fd`, a link refused.
common::Result<common::UniqueFd> open_dir_at(int dir_fd, const std::string& name,
                                             const std::filesystem::path& shown,
                                             AgentFileFault* fault = nullptr);

// Reads an open regular file to its end, refused past `max_bytes`.
common::Result<std::string> read_open_file(int fd, const std::filesystem::path& shown,
                                           std::uintmax_t max_bytes = kAgentFileMaxBytes,
                                           AgentFileFault* fault = nullptr);

// Writing into a folder the agent can change: every folder on the way is opened with O_NOFOLLOW
// (made with mode 0755 when missing), and a file is a fresh temp file (O_EXCL, no link) renamed
// over its name in that folder, so a link planted anywhere is never written through.
common::Result<common::UniqueFd> make_dir_beneath(const std::filesystem::path& root,
                                                  const std::filesystem::path& relative);
common::Status write_file_at(int dir_fd, const std::string& name, std::string_view data,
                             mode_t mode, const std::filesystem::path& shown);
common::Status write_file_beneath(const std::filesystem::path& root,
                                  const std::filesystem::path& relative, std::string_view data,
                                  mode_t mode = 0644);

// The same under the agent's home, which is made first when missing: the home is the app's to
// make, only what lies below it is the agent's.
common::Result<common::UniqueFd> make_agent_dir(const std::filesystem::path& relative);
common::Status write_agent_file(const std::filesystem::path& relative, std::string_view data,
                                mode_t mode = 0644);

// Writes what remains of the open file `src_fd` as the whole file `name` in the open folder, in
// pieces (any size, flat memory), as write_file_at does.
common::Status copy_file_at(int src_fd, int dir_fd, const std::string& name, mode_t mode,
                            const std::filesystem::path& shown);

// The entries of an open folder ("." and ".." left out), each typed as lstat sees it; a walk
// opens each again with open_file_at / open_dir_at, which check what was really opened.
struct DirEntry {
  enum class Kind { File, Dir, Link, Other };
  std::string name;
  Kind kind = Kind::Other;
};
common::Result<std::vector<DirEntry>> list_dir_at(int dir_fd, const std::filesystem::path& shown);

// "16 MiB" or "1000 bytes": a size as the errors show it.
std::string size_text(std::uintmax_t bytes);

}  // namespace base
