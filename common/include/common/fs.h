#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace common {

// The one way a whole file is written. Writes to a temp file beside the target, fsyncs it,
// renames it over the target and fsyncs the folder, so a crash leaves either the old or the
// new file. The temp file's name is the target's name followed by `temp_suffix`; a link
// planted at that name is refused, never written through. With `mode` the new file gets
// exactly those bits (a secret's file never inherits wider ones); without it 0644 less the
// umask. A link at the target is replaced, not followed. An error names the failed step and
// the file ("cannot create <temp>"), its cause the system's text. write_json_atomic (common/json.h)
// is the same writer with the configuration file's temp name and step-named errors. For the
// app's own folders only: beneath a folder someone else can change, write_beneath
// (common/beneath.h) is the same writer without following any link on the way.
Status write_file_atomic(const std::filesystem::path& target, std::string_view data,
                         std::optional<std::filesystem::perms> mode = {},
                         std::string_view temp_suffix = ".tmp");

// The mode of a file that holds a secret: 0600.
inline constexpr std::filesystem::perms kSecretFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Appends `text` to a log file, creating it with mode 0600; a link at `path` is refused.
// Not for whole files: those go through write_file_atomic.
Status append_to_file(const std::filesystem::path& path, std::string_view text);

// Test seam: called with the temp file's path once it is complete and flushed, right before
// it is renamed over the target (crash tests kill the process here). Empty: no hook.
void set_before_replace_hook(std::function<void(const std::filesystem::path& temp)> hook);

Result<std::string> read_file(const std::filesystem::path& path);

// Writes all of `data` to `fd`, again after an interruption; false with errno set when a write
// fails. Async-signal-safe: a crash handler writes with it.
bool write_all(int fd, std::string_view data) noexcept;

// Whether `path` is `folder` or lies inside it, compared by whole components on normalised
// texts ("/a/bc" is not inside "/a/b"; a trailing "/" on the folder is allowed). A ".."
// component past the folder makes it false: "/a/b/../c" is not inside "/a/b". An empty
// folder holds nothing.
bool within(std::string_view path, std::string_view folder);

}  // namespace common
