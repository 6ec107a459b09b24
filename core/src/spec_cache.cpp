/*
 * Decodes target-spec and scope JSON text once per thread and returns a reference to the cached
 * result; each function keeps its own thread_local map.
 */
#include "spec_cache.h"

#include <unordered_map>

#include "velmoran/core/text_forms.h"

namespace velmoran::core {

namespace {

constexpr std::size_t kMaxEntries = 4096;

template <typename T, typename Decode>
const T& lookup(std::unordered_map<std::string, T>& cache, const std::string& text, Decode decode) {
  auto it = cache.find(text);
  if (it != cache.end()) return it->second;
  // At 4096 entries the whole map is emptied at once, which invalidates every reference returned
  // earlier on this thread.
  if (cache.size() >= kMaxEntries) cache.clear();
  auto decoded = decode(text);
  // Text that fails to decode is cached as a default T.
  return cache.emplace(text, decoded ? std::move(*decoded) : T{}).first->second;
}

}  // namespace

const TargetSpec& cached_target_spec(const std::string& text) {
  thread_local std::unordered_map<std::string, TargetSpec> cache;
  return lookup(cache, text, [](const std::string& t) { return target_spec_from_json_text(t); });
}

const Scope& cached_scope(const std::string& text) {
  thread_local std::unordered_map<std::string, Scope> cache;
  return lookup(cache, text, [](const std::string& t) { return scope_from_json_text(t); });
}

}  // namespace velmoran::core
