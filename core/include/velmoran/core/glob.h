// Glob and shell-wildcard matchers, compiled to RE2 and cached per thread (results are the
// same as compiling every time).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace velmoran::core {

// Path glob: `*` any run ("/" included), `?` one character, `**` as a whole part (a leading
// `**/` also matches no folder), `[...]` / `[!...]`, `{a,b}`; backslash is literal.
// Case-sensitive; whole text. Invalid -> false.
bool glob_matches(std::string_view glob, std::string_view text);
bool glob_is_valid(std::string_view glob);
// Whether `glob` matches any of `texts`, compiled once: an agent's pattern may be too long to
// cache, and compiling it again for each text costs far more than matching.
bool glob_matches_any(std::string_view glob, std::span<const std::string_view> texts);

// Shell wildcard for command patterns: `*`, `?`, `[...]` / `[!...]`, `**` only as a whole
// "/"-separated part; no braces, no escapes. Case-sensitive; whole text. Invalid -> false.
bool wildcard_matches(std::string_view pattern, std::string_view text);
bool wildcard_is_valid(std::string_view pattern);

// What the calling thread's caches hold, by the same estimate that bounds them.
std::size_t glob_cache_bytes();

}  // namespace velmoran::core
