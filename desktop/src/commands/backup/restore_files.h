// Writing restored files without ever being led elsewhere: name rules, link checks along the
// destination's path, writes through a fresh temp file, and dated safety copies.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace commands::backup {

// Relative, no "..", no drive or leading separator (either separator counts).
bool is_safe_package_path(std::string_view name);

// Why `name` below `root` cannot be written, or nothing when it can: a component that is a
// link or not a folder, a destination that is a link or a folder, or a path that leaves root.
std::optional<std::string> destination_problem(const std::filesystem::path& root,
                                               std::string_view name);

// Replaces `target` with `bytes` through a short fresh temp name beside it, so a link at the
// target is replaced, never followed, and any name up to NAME_MAX is written.
common::Status write_no_follow(const std::filesystem::path& target, std::string_view bytes,
                               std::filesystem::perms mode);

// Removes the write-ahead-log companions of a store, so a restored file is not read with a
// stale log.
void remove_store_companions(const std::filesystem::path& store);

// A restored policy store starts its own record of the audit log's newest entry: the record
// beside it ("<store>-head") describes the store it replaced and moves into `safety`, and the
// restored store's note that it has a record is dropped, so the service writes a fresh one at
// its next start instead of finding the restored log cut short.
common::Status start_audit_head_afresh(const std::filesystem::path& store,
                                       const std::filesystem::path& safety);

// A new folder "<parent>/<name>/<YYYYMMDD-HHMMSS>[-n]" for one import's safety copy; an
// earlier import's copy is never overwritten.
common::Result<std::filesystem::path> new_safety_folder(const std::filesystem::path& parent,
                                                        std::string_view name);

}  // namespace commands::backup
