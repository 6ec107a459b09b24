#include "velmoran/core/shell_glob.h"

#include <fnmatch.h>

#include <string>

#include "velmoran/core/glob.h"

namespace velmoran::core {

bool has_shell_pattern(std::string_view word) {
  return word.find_first_of("*?[{") != std::string_view::npos;
}

bool shell_pattern_matches(std::string_view pattern, std::string_view name) {
  // No argument the shell passes holds a NUL; such a word names no file.
  if (pattern.find('\0') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string p(pattern), n(name);
  if (::fnmatch(p.c_str(), n.c_str(), 0) == 0) return true;
  if (::fnmatch(p.c_str(), n.c_str(), FNM_CASEFOLD) == 0) return true;
  return p.find('{') != std::string::npos && glob_is_valid(p) && glob_matches(p, n);
}

}  // namespace velmoran::core
