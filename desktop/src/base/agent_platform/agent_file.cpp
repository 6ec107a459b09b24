/*
 * Confines file access to the agent's home. agent_home_relative turns a path into one relative to
 * the home, and the other functions open the home as a base and reach everything through the
 * beneath helpers using that relative path. For reading only, a path outside the home falls back
 * to open_regular_file; making, writing and removing outside the home fail.
 */
#include "base/agent_platform/agent_file.h"

#include "base/agent_platform/agent_paths.h"
#include "common/fs.h"

namespace base {

namespace fs = std::filesystem;

common::Result<fs::path> agent_home_relative(const fs::path& path) {
  const fs::path home = agent_home_dir();
  const fs::path normal = path.lexically_normal();
  // The check is lexical: the path is normalised but no link is resolved here. Links are refused
  // later by the beneath helpers.
  if (!common::within(normal.string(), home.string())) {
    return common::Error{path.string() + " is not inside the agent's home"};
  }
  fs::path relative = normal.lexically_relative(home.lexically_normal());
  // The home itself gives an empty relative path instead of ".".
  return relative == "." ? fs::path() : relative;
}

common::Result<common::UniqueFd> open_agent_file(const fs::path& path, common::FileFault* fault) {
  auto relative = agent_home_relative(path);
  // A path outside the home is not an error for reading; it falls back to a plain open of a
  // regular file.
  if (!relative) return common::open_regular_file(path, fault);
  auto home = common::open_base(agent_home_dir(), fault);
  if (!home) return home.error();
  return common::open_file_beneath(*home, *relative, fault);
}

common::Result<std::string> read_agent_file(const fs::path& path, std::uintmax_t max_bytes,
                                            common::FileFault* fault) {
  auto fd = open_agent_file(path, fault);
  if (!fd) return fd.error();
  return common::read_capped(fd->get(), path, max_bytes, fault);
}

common::Result<common::Folder> make_agent_dir(const fs::path& path) {
  auto relative = agent_home_relative(path);
  if (!relative) return relative.error();
  auto home = open_agent_home();
  if (!home) return home.error();
  return common::make_dirs_beneath(*home, *relative, 0700);
}

common::Status write_agent_file(const fs::path& path, std::string_view data, mode_t mode) {
  // Making the parent folder also rejects a path outside the home before anything is written.
  auto folder = make_agent_dir(path.parent_path());
  if (!folder) return folder.error();
  return common::write_beneath(*folder, path.filename(), data, mode);
}

common::Status remove_agent_path(const fs::path& path, bool* found) {
  if (found) *found = false;
  auto relative = agent_home_relative(path);
  if (!relative) return relative.error();
  common::FileFault fault = common::FileFault::None;
  auto home = common::open_base(agent_home_dir(), &fault);
  if (!home) {
    // A missing home means there is nothing to remove: the call succeeds with found left false.
    if (fault == common::FileFault::Missing) return {};
    return home.error();
  }
  return common::remove_beneath(*home, *relative, found);
}

common::Result<common::Folder> open_agent_home() {
  return common::make_base(agent_home_dir());
}

}  // namespace base
