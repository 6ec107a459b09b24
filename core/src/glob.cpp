/*
 * Turns path globs and command wildcards into anchored RE2 expressions and matches texts against
 * them. translate reads the pattern once: it escapes literals, turns '*' and '?' into dot runs,
 * builds bracket classes through translate_class and, in path globs only, handles one level of
 * {a,b} alternatives. Every public call goes through compiled. compiled keeps each result per
 * thread and per dialect, keyed by the pattern text, and it keeps failures as null too.
 */
#include "velmoran/core/glob.h"

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace velmoran::core {

namespace {

// PathGlob also accepts '^' for class negation and {a,b} alternatives. Wildcard rejects "**"
// unless it is a whole segment, and it rejects any run of three or more stars.
enum class Dialect { PathGlob, Wildcard };

// ASCII letters and digits and every byte from 0x80 up are copied as they are, so multi-byte UTF-8
// stays whole. NUL becomes \x00 and all other ASCII is backslash-escaped, e.g. '.' becomes "\.".
void append_literal(std::string& re, char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
      (static_cast<unsigned char>(c) >= 0x80)) {
    re += c;
  } else if (c == '\0') {
    re += "\\x00";
  } else {
    re += '\\';
    re += c;
  }
}

// Escapes the characters that carry meaning inside an RE2 class, so a literal '-' or ']' cannot
// open a range or close the class early.
void append_class_char(std::string& re, char c) {
  if (c == '\\' || c == ']' || c == '[' || c == '^' || c == '-') re += '\\';
  re += c;
}

// Reads one UTF-8 character starting at i; returns its byte length.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // Lead bytes 110xxxxx, 1110xxxx and 11110xxx give 2, 3 and 4, and any other non-ASCII byte
  // counts as 1. A sequence cut off at the end is clipped to the bytes left, so callers never read
  // past s.
  std::size_t n = b < 0x80           ? 1
                  : (b >> 5) == 0x6  ? 2
                  : (b >> 4) == 0xE  ? 3
                  : (b >> 3) == 0x1E ? 4
                                     : 1;
  return std::min(n, s.size() - i);
}

// "[...]" at s[i] == '['; appends an RE2 class and returns the index after ']', or nullopt.
std::optional<std::size_t> translate_class(std::string_view s, std::size_t i, Dialect d,
                                           std::string& re) {
  std::size_t j = i + 1;
  bool negate = false;
  // '!' negates in both dialects and '^' only in path globs: "[!a-c]" becomes "[^a-c]".
  if (j < s.size() && (s[j] == '!' || (d == Dialect::PathGlob && s[j] == '^'))) {
    negate = true;
    ++j;
  }
  std::string body;
  bool first = true;
  // A ']' right after the bracket or the negation is a member, not the end: "[]a]" matches ']' or
  // 'a'.
  while (j < s.size() && (s[j] != ']' || first)) {
    std::size_t len = utf8_len(s, j);
    std::string_view lo = s.substr(j, len);
    // A range "a-b" (a '-' at the end is literal).
    if (j + len + 1 < s.size() && s[j + len] == '-' && s[j + len + 1] != ']') {
      std::size_t hi_len = utf8_len(s, j + len + 1);
      std::string_view hi = s.substr(j + len + 1, hi_len);
      // Only single-byte ends are checked for order. A descending range such as "[z-a]" makes the
      // whole pattern invalid.
      if (len == 1 && hi_len == 1 &&
          static_cast<unsigned char>(lo[0]) > static_cast<unsigned char>(hi[0])) {
        return std::nullopt;
      }
      if (len == 1)
        append_class_char(body, lo[0]);
      else
        body.append(lo);
      body += '-';
      if (hi_len == 1)
        append_class_char(body, hi[0]);
      else
        body.append(hi);
      j += len + 1 + hi_len;
    } else {
      if (len == 1)
        append_class_char(body, lo[0]);
      else
        body.append(lo);
      j += len;
    }
    first = false;
  }
  // Running off the end without a ']' makes the pattern invalid instead of treating '[' as a
  // literal.
  if (j >= s.size() || body.empty()) return std::nullopt;  // unclosed
  re += negate ? "[^" : "[";
  re += body;
  re += ']';
  return j + 1;
}

std::optional<std::string> translate(std::string_view s, Dialect d) {
  // (?s) lets '.' match newlines, so '*' and '?' cover any byte of a multi-line command. FullMatch
  // supplies the anchoring at both ends.
  std::string re = "(?s)";
  bool in_alt = false;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '*') {
      std::size_t stars = 1;
      while (i + stars < s.size() && s[i + stars] == '*') ++stars;
      // "**" is special only outside braces and only as a whole segment. Inside braces it is a
      // plain ".*".
      if (stars >= 2 && !in_alt) {
        const bool at_start = i == 0 || s[i - 1] == '/';
        const bool at_end = i + stars == s.size() || s[i + stars] == '/';
        if (stars == 2 && at_start && at_end) {
          if (i == 0 && i + 2 == s.size()) {
            re += ".*";
            i += 2;
          } else if (i == 0) {  // "**/" prefix: no folder or any folders
            re += "(?:/?|.*/)";
            i += 3;
          } else if (i + 2 == s.size()) {  // "/**" suffix; the '/' is already written
            re += ".*";
            i += 2;
          } else {  // "/**/": the '/' is already written
            re += "(?:|.*/)";
            i += 3;
          }
          continue;
        }
        // In a wildcard, two stars inside a word, as in "a**b", fail. A path glob turns any such
        // run into one ".*".
        if (d == Dialect::Wildcard) return std::nullopt;
      } else if (stars >= 3 && d == Dialect::Wildcard) {
        return std::nullopt;
      }
      // A single '*' also spans '/' separators.
      re += ".*";
      i += stars;
      continue;
    }
    if (c == '?') {
      re += '.';
      ++i;
      continue;
    }
    if (c == '[') {
      auto next = translate_class(s, i, d, re);
      if (!next) return std::nullopt;
      i = *next;
      continue;
    }
    if (d == Dialect::PathGlob) {
      if (c == '{') {
        // A '{' inside an open group fails the pattern, and so does a group still open at the end.
        if (in_alt) return std::nullopt;  // nested alternatives
        in_alt = true;
        re += "(?:";
        ++i;
        continue;
      }
      // A '}' or ',' outside a group falls through to append_literal and matches itself.
      if (c == '}' && in_alt) {
        in_alt = false;
        re += ')';
        ++i;
        continue;
      }
      if (c == ',' && in_alt) {
        re += '|';
        ++i;
        continue;
      }
    }
    std::size_t len = utf8_len(s, i);
    if (len == 1) {
      append_literal(re, c);
    } else {
      re.append(s.substr(i, len));
    }
    i += len;
  }
  if (in_alt) return std::nullopt;
  return re;
}

using Compiled = std::shared_ptr<const RE2>;

// Patterns come from agent commands as well as rules, so the cache is bounded by what it
// holds, not by its entry count, and a pattern too long to be a rule is compiled each time.
constexpr std::size_t kMaxCachedPatternBytes = 4096;
constexpr std::size_t kMaxCacheBytes = 2 * 1024 * 1024;

// Returns null both when translate rejects the pattern and when RE2 cannot compile the result.
Compiled compile(std::string_view pattern, Dialect d) {
  auto text = translate(pattern, d);
  if (!text) return nullptr;
  RE2::Options options;
  options.set_log_errors(false);
  auto candidate = std::make_shared<RE2>(*text, options);
  return candidate->ok() ? candidate : nullptr;
}

// An estimate of what one entry keeps alive: its key, the compiled program and the map node.
std::size_t entry_bytes(const std::string& key, const Compiled& re) {
  // Example: a 10-byte key whose 30-byte expression compiles to 40 instructions counts 128 + 10 +
  // 30 + 40 × 64 = 2728 bytes.
  constexpr std::size_t kNodeBytes = 128;
  constexpr std::size_t kBytesPerInstruction = 64;
  const std::size_t program = re ? static_cast<std::size_t>(re->ProgramSize()) : 0;
  return kNodeBytes + key.size() + (re ? re->pattern().size() : 0) + program * kBytesPerInstruction;
}

// Cleared whole when full; an entry never goes stale, since a pattern always compiles alike.
struct GlobCache {
  std::unordered_map<std::string, Compiled> entries;
  std::size_t bytes = 0;
};

// Index 0 holds path globs and index 1 wildcards. Each thread has its own pair, so no lock is
// taken and the byte limit applies per thread.
thread_local GlobCache caches[2];

Compiled compiled(std::string_view pattern, Dialect d) {
  if (pattern.size() > kMaxCachedPatternBytes) return compile(pattern, d);
  auto& cache = caches[d == Dialect::PathGlob ? 0 : 1];
  std::string key(pattern);
  auto it = cache.entries.find(key);
  // A cached null is returned too, so an invalid pattern is not translated again.
  if (it != cache.entries.end()) return it->second;
  Compiled re = compile(pattern, d);
  const std::size_t bytes = entry_bytes(key, re);
  // When the new entry would pass 2 MiB, every entry is dropped. The shared_ptr keeps expressions
  // already handed out alive for their holders.
  if (cache.bytes + bytes > kMaxCacheBytes) {
    cache.entries.clear();
    cache.bytes = 0;
  }
  cache.bytes += bytes;
  cache.entries.emplace(std::move(key), re);
  return re;
}

bool full_match(const Compiled& re, std::string_view text) {
  // A null expression, from an invalid pattern, never matches.
  return re != nullptr && RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re);
}

}  // namespace

bool glob_matches(std::string_view glob, std::string_view text) {
  return full_match(compiled(glob, Dialect::PathGlob), text);
}

bool glob_matches_any(std::string_view glob, std::span<const std::string_view> texts) {
  // Compiles once and stops at the first match; an empty span gives false.
  const Compiled re = compiled(glob, Dialect::PathGlob);
  for (auto text : texts) {
    if (full_match(re, text)) return true;
  }
  return false;
}

bool glob_is_valid(std::string_view glob) {
  return compiled(glob, Dialect::PathGlob) != nullptr;
}

bool wildcard_matches(std::string_view pattern, std::string_view text) {
  return full_match(compiled(pattern, Dialect::Wildcard), text);
}

bool wildcard_is_valid(std::string_view pattern) {
  return compiled(pattern, Dialect::Wildcard) != nullptr;
}

// Counts only the calling thread's caches.
std::size_t glob_cache_bytes() {
  return caches[0].bytes + caches[1].bytes;
}

}  // namespace velmoran::core
