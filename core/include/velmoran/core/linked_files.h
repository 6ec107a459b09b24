// Another name for a protected file: a hard link shares its (device, inode) but none of its
// path, so only the file system can tell.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmoran/core/service_files.h"

namespace velmoran::core {

// When `path` names an existing regular file with more than one link, the protected file it
// is the same file as: one of the service's own files (or any file in its folders), or, in
// `guarded` (gives the folders holding the immutable files; none when those are open), a file
// that an immutable pattern names. The folders are asked for and walked only when a link count
// says it may matter.
std::optional<std::string> linked_protected_file(
    const std::string& path, const ServiceFiles& own,
    const std::function<std::vector<std::string>()>& guarded);

}  // namespace velmoran::core
