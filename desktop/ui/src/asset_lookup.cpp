#include "asset_table.h"

namespace desktop_ui::detail {

std::uint64_t path_hash(std::string_view path, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (const char c : path) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  // FNV's low bits, which pick the slot, would otherwise see only the seed's low bits.
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 32;
  return h;
}

const AssetEntry* find_asset(std::string_view path) {
  const AssetTable& table = asset_table();
  if (table.slots.empty()) return nullptr;
  const auto slot = path_hash(path, table.seed) & (table.slots.size() - 1);
  const std::int16_t index = table.slots[slot];
  if (index < 0) return nullptr;
  const AssetEntry& entry = table.entries[static_cast<std::size_t>(index)];
  return entry.path == path ? &entry : nullptr;
}

}  // namespace desktop_ui::detail
