// The normal form of a folder the settings name (workspace root, guarded folders), kept per
// thread between requests and re-checked each time in two calls instead of resolved anew.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace velmoran::core {

// normalize_path(folder), the same answer after any change to the file system in between:
// a kept answer holds only while `folder` still leads to the very folder it was resolved to
// and that folder still sits where it did. `before_resolving` runs only when the folder is
// resolved anew (e.g. to create it).
std::string resolved_folder(std::string_view folder,
                            const std::function<void()>& before_resolving = {});

}  // namespace velmoran::core
