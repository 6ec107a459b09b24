#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// The embedded front end, as generated at build time by embed-assets.mjs.
namespace desktop_ui::detail {

struct AssetEntry {
  std::string_view path;                  // URL path with its leading "/"
  std::span<const unsigned char> stored;  // Brotli stream
  std::size_t served_size;
};

struct AssetTable {
  std::span<const AssetEntry> entries;  // in byte order of their paths
  // Perfect hash: path_hash(path, seed) masked to the table size names the only
  // entry that can hold the path (-1 for none).
  std::span<const std::int16_t> slots;
  std::uint64_t seed;
  // "'sha256-<base64>'" of every script, in the order of their file names.
  std::span<const std::string_view> script_hashes;
};

const AssetTable& asset_table();

std::uint64_t path_hash(std::string_view path, std::uint64_t seed);

// The entry stored under exactly this path, or nullptr.
const AssetEntry* find_asset(std::string_view path);

}  // namespace desktop_ui::detail
