/*
 * Memoizes decoded target-spec and scope texts in one map per thread and per record type. A lookup
 * by string_view needs no allocation on a hit. A miss decodes the text and stores the result, or
 * an empty record when decoding fails, so bad text is also decoded only once.
 */
#include "decoded_text_cache.h"

#include <functional>
#include <string>
#include <unordered_map>

#include "velmoran/core/text_forms.h"

namespace velmoran::core {

namespace {

// When a miss finds 4096 entries, the whole map is emptied first, so a map never holds more than
// 4096 entries.
constexpr std::size_t kMaxEntries = 4096;

// is_transparent, together with std::equal_to<>, lets find() take a string_view directly instead
// of building a std::string key.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <typename T>
using Cache = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

template <typename T, typename Decode>
const T& lookup(Cache<T>& cache, std::string_view text, Decode decode) {
  auto it = cache.find(text);
  if (it != cache.end()) return it->second;
  // Clearing drops every entry of this map, so a reference returned earlier stays valid only until
  // that point.
  if (cache.size() >= kMaxEntries) cache.clear();
  auto decoded = decode(text);
  // Returns a reference into the map's node, and rehashing does not move nodes.
  return cache.emplace(std::string(text), decoded ? std::move(*decoded) : T{}).first->second;
}

}  // namespace

const TargetSpec& cached_target_spec(std::string_view text) {
  thread_local Cache<TargetSpec> cache;
  return lookup(cache, text, [](std::string_view t) { return target_spec_from_json_text(t); });
}

const Scope& cached_scope(std::string_view text) {
  thread_local Cache<Scope> cache;
  return lookup(cache, text, [](std::string_view t) { return scope_from_json_text(t); });
}

}  // namespace velmoran::core
