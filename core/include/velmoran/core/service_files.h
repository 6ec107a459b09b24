// The policy service's own files: its data folder (store, configuration, keys) and its store
// and configuration files wherever they are. No agent action may reach them, in any mode.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::core {

struct ServiceFiles {
  std::vector<std::string> folders;  // normal form
  std::vector<std::string> files;    // normal form; those outside `folders`
  std::vector<std::string> names;    // lower-cased last parts of the folders and store files
};

// The store's -wal, -shm and -journal files count with it.
ServiceFiles make_service_files(const std::filesystem::path& data_folder,
                                const std::filesystem::path& db_path,
                                const std::filesystem::path& config_path);

// The folder or file of `files` that holds `path` (normal form), compared without case: the
// agent may write the name in any case on a file system that ignores it.
std::optional<std::string> service_file_holding(const ServiceFiles& files, std::string_view path);

// Whether one word of a command names them: a "/"-separated part that is one of their names
// (or a glob that could match one), or a path that resolves into them. Relative paths are
// taken against `cwd` when given.
std::optional<std::string> service_file_mentioned(const ServiceFiles& files, std::string_view word,
                                                  const std::optional<std::string>& cwd);

}  // namespace velmoran::core
