#include "base/agent_platform/agent_file.h"

#include "base/agent_platform/agent_paths.h"

namespace base {

common::Result<common::UniqueFd> open_agent_file(const std::filesystem::path& path,
                                                 common::FileFault* fault) {
  return common::open_regular_file(path, fault);
}

common::Result<std::string> read_agent_file(const std::filesystem::path& path,
                                            std::uintmax_t max_bytes, common::FileFault* fault) {
  return common::read_regular_file(path, max_bytes, fault);
}

common::Result<common::Folder> open_agent_home() {
  return common::make_base(agent_home_dir());
}

}  // namespace base
