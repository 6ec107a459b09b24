// The one set of rules that decides which workspace files a backup holds, used by the export
// (what it packs and what it leaves out) and by the restore (what it refuses to write), so a
// package the app makes always restores.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace commands::backup {

// The folder names never packed in an extra folder, at any depth, compared case-blind.
const std::vector<std::string_view>& never_restored_names();
bool is_never_restored(std::string_view name);

// Folders deeper than this below the workspace are left out, so a walk stays bounded.
inline constexpr std::size_t kMaxFolderDepth = 64;

// The name's pieces between separators, either separator counting; empty and "." dropped.
std::vector<std::string_view> name_parts(std::string_view name);

// Why a restore must not write `name`: only what is dangerous to write (a file at the top that
// is not a core file, a hidden folder at the top such as the plugin's, a git folder at any
// depth, a ".git" file). Whatever an earlier version packed otherwise restores.
std::optional<std::string> restore_refusal(std::string_view name);

// Why the export leaves out the folder `name` met at `parts` (the folders above it, from the
// workspace's top), or nothing to walk into it. In the memory folder only what a restore
// refuses is left out; in an extra folder the never-restored names are too.
std::optional<std::string> folder_left_out(const std::vector<std::string>& parts,
                                           std::string_view name);

// Why the export leaves out the file `name`, or nothing.
std::optional<std::string> file_left_out(std::string_view name);

}  // namespace commands::backup
