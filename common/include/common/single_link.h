#pragma once

#include <filesystem>

#include "common/result.h"

namespace common {

// A file of ours that has a second hard link elsewhere can be read and written through that
// link by whoever made it. When `path` is a regular file with more than one link, its bytes
// move to a fresh file at `path` (mode 0600) and the old inode, which the other links still
// reach, is truncated. True when that was done; false when the file is missing, not a regular
// file (a symbolic link is never followed) or has one link. The caller rotates the secrets the
// file held: they were readable through the link.
Result<bool> give_single_link(const std::filesystem::path& path);

}  // namespace common
