#include "velmoran/core/folder_resolution.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "common/unique_fd.h"
#include "file_identity.h"
#include "velmoran/core/targets.h"

namespace velmoran::core {

namespace {

constexpr std::size_t kKept = 8;  // a few settings' folders; a changed setting ages out

// A folder has one path (no hard links to folders), so when `text` still leads to the folder
// held open and the kernel still finds that folder at `normal`, resolving `text` gives
// `normal` again. A rename shows in the held folder's path; a link or a new folder planted at
// any part of `text` shows in the identity `text` leads to; a removed folder reads "(deleted)".
struct Kept {
  std::string text;
  common::UniqueFd folder;
  FileIdentity identity;
  std::string normal;
};

bool still_holds(const Kept& k) {
  const auto now = file_identity(AT_FDCWD, k.text.c_str());
  if (!now || *now != k.identity) return false;
  const auto where = descriptor_path(k.folder.get());
  return where && *where == k.normal;
}

// Only absolute, clean texts are kept: for them the kernel's lookup is the whole resolution.
bool keepable(std::string_view text) {
  return !paths_case_insensitive() && text.starts_with('/') &&
         text.find('\0') == std::string_view::npos && text.find('\\') == std::string_view::npos &&
         lexical_path(text) == text;
}

std::optional<Kept> keep(std::string text, const std::string& normal) {
  common::UniqueFd fd(::open(text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  const auto identity = file_identity(fd.get(), "", AT_EMPTY_PATH);
  const auto where = descriptor_path(fd.get());
  // What was opened must be what was resolved; otherwise it moved meanwhile.
  if (!identity || !where || *where != normal) return std::nullopt;
  return Kept{std::move(text), std::move(fd), *identity, normal};
}

}  // namespace

std::string resolved_folder(std::string_view folder,
                            const std::function<void()>& before_resolving) {
  thread_local std::vector<Kept> kept;
  const bool cacheable = keepable(folder);
  if (cacheable) {
    auto it =
        std::find_if(kept.begin(), kept.end(), [&](const Kept& k) { return k.text == folder; });
    if (it != kept.end()) {
      if (still_holds(*it)) return it->normal;
      kept.erase(it);
    }
  }
  if (before_resolving) before_resolving();
  std::string normal = normalize_path(folder);
  if (!cacheable) return normal;
  if (auto k = keep(std::string(folder), normal)) {
    if (kept.size() >= kKept) kept.erase(kept.begin());
    kept.push_back(std::move(*k));
  }
  return normal;
}

}  // namespace velmoran::core
