/*
 * Matches shell glob patterns against file names with fnmatch, counting a match in either exact or
 * folded case. Patterns with braces go on to glob_matches_any, since fnmatch does not expand
 * braces.
 */
#include "velmoran/core/shell_glob.h"

#include <fnmatch.h>

#include <string>
#include <vector>

#include "velmoran/core/glob.h"

namespace velmoran::core {

bool has_shell_pattern(std::string_view word) {
  // Any of these characters counts, balanced or not, quoted or not.
  return word.find_first_of("*?[{") != std::string_view::npos;
}

namespace {

bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

bool fnmatch_either_case(const std::string& pattern, std::string_view name) {
  const std::string n(name);
  return ::fnmatch(pattern.c_str(), n.c_str(), 0) == 0 ||
         ::fnmatch(pattern.c_str(), n.c_str(), FNM_CASEFOLD) == 0;
}

}  // namespace

bool shell_pattern_matches(std::string_view pattern, std::string_view name) {
  return shell_pattern_matches_any(pattern, std::span(&name, 1));
}

bool shell_pattern_matches_any(std::string_view pattern, std::span<const std::string_view> names) {
  // No argument the shell passes holds a NUL; such a word names no file.
  if (holds_nul(pattern)) return false;
  const std::string p(pattern);
  for (auto name : names) {
    if (!holds_nul(name) && fnmatch_either_case(p, name)) return true;
  }
  // Without a '{' the fnmatch results above are final. Names holding NUL stay out of the brace
  // check as well.
  if (p.find('{') == std::string::npos) return false;
  std::vector<std::string_view> clean;
  for (auto name : names) {
    if (!holds_nul(name)) clean.push_back(name);
  }
  return glob_matches_any(p, clean);
}

}  // namespace velmoran::core
