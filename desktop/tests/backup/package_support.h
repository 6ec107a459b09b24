// Building packages by hand for the tests: honest ones, tampered ones and hostile ones.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "commands/backup/zip_archive.h"
#include "common/blake3.h"
#include "common/fs.h"
#include "common/json.h"

namespace backup_testing {

namespace fs = std::filesystem;
using common::Json;

using Entries = std::vector<std::pair<std::string, std::string>>;

inline Json listed(const Entries& entries, const char* scope = nullptr) {
  Json files = Json::array();
  for (const auto& [name, bytes] : entries) {
    Json f{{"name", name}, {"size", bytes.size()}, {"blake3", common::blake3_hex(bytes)}};
    if (scope) f["scope"] = scope;
    files.push_back(f);
  }
  return files;
}

inline Json workspace_manifest(const Json& files) {
  return Json{{"schema_version", 2},
              {"package_type", "immortality"},
              {"app_version", "0.1.349"},
              {"dravimor_pinned_version", "2026.3.28"},
              {"export_timestamp", "2026-03-28T14:05:09+01:00"},
              {"files", files}};
}

inline Json identity_manifest(const Json& files) {
  return Json{{"schema_version", 1},
              {"app_version", "0.1.349"},
              {"dravimor_pinned_version", "2026.3.28"},
              {"export_timestamp", "2026-03-28T14:05:09+01:00"},
              {"files", files}};
}

// A ZIP of the entries, then "manifest.json" with `manifest` (when not null).
inline void write_zip(const fs::path& path, const Entries& entries, const Json& manifest) {
  auto zip = commands::backup::ZipWriter::create(path);
  if (!zip) throw std::runtime_error(zip.error().message);
  for (const auto& [name, bytes] : entries) {
    if (!zip->add(name, bytes)) throw std::runtime_error("add " + name);
  }
  if (!manifest.is_null()) {
    if (!zip->add("manifest.json", common::to_pretty(manifest))) throw std::runtime_error("m");
  }
  if (!zip->finish()) throw std::runtime_error("finish");
}

// Replaces every occurrence of `from` by `to` (same length) in the file's bytes: how a name is
// made to appear twice, or a stored CRC is spoiled.
inline void patch_bytes(const fs::path& path, const std::string& from, const std::string& to) {
  auto bytes = *common::read_file(path);
  for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
    bytes.replace(at, from.size(), to);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every file below `dir` with its bytes (links as "-> target"): "nothing written" is this map
// unchanged.
inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = *common::read_file(it->path());
    } else {
      out[rel + "/"] = "";
    }
  }
  return out;
}

}  // namespace backup_testing
