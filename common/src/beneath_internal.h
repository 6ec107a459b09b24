// What the kit's reading and changing halves share.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/beneath.h"

namespace common::detail {

Error file_error(FileFault* fault, FileFault kind, std::string message, std::string cause = {});

// A relative path's components; nothing for one that could leave the base.
std::optional<std::vector<std::string>> components(const std::filesystem::path& relative);
Error leaves(const Folder& base, const std::filesystem::path& relative, FileFault* fault);

// `base`'s path with `parts` appended: how errors name what lies beneath.
std::filesystem::path shown_path(const Folder& base, std::span<const std::string> parts);

// The folder `parts` names beneath `base`, no link followed (empty: the base again).
Result<Folder> open_parts(const Folder& base, std::span<const std::string> parts, FileFault* fault);
// The subfolder `name` of `dir`, a link refused.
Result<UniqueFd> open_dir_at(int dir, const std::string& name, const std::filesystem::path& shown,
                             FileFault* fault);

}  // namespace common::detail
