// ZIP files through libzip: a writer with the package's fixed entry settings, and a reader
// that reports every entry's stored sizes and reads entries with a byte limit.
#pragma once

#include <zip.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace commands::backup {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

// Deflate level 6, DOS time 1980-01-01 00:00:00, UTF-8 names, no directory entries. libzip
// writes into a temp file beside the target and renames it over on finish(), so an archive
// that is never finished leaves nothing behind.
class ZipWriter {
 public:
  // "Failed to create zip file: …".
  static common::Result<ZipWriter> create(const std::filesystem::path& path);
  // "Zip error: …" when the entry cannot be started (a name given twice among them).
  common::Status add(const std::string& name, std::string bytes);
  // "Zip finalize error: …".
  common::Status finish();

 private:
  ZipHandle zip_;
  std::deque<std::string> buffers_;  // libzip reads them at finish()
};

struct ZipEntryInfo {
  std::uint64_t index = 0;
  std::string name;
  std::uint64_t size = 0;             // uncompressed, as the directory states
  std::uint64_t compressed_size = 0;  // as the directory states
};

class ZipReader {
 public:
  // "Invalid zip archive: …" when the file is no readable archive.
  static common::Result<ZipReader> open(const std::filesystem::path& path);
  const std::vector<ZipEntryInfo>& entries() const { return entries_; }
  const ZipEntryInfo* find(std::string_view name) const;
  // The whole entry, at most `limit` bytes; a CRC mismatch, a damaged entry or more bytes
  // than the limit are errors.
  common::Result<std::string> read(const ZipEntryInfo& entry, std::uint64_t limit) const;

 private:
  ZipHandle zip_;
  std::vector<ZipEntryInfo> entries_;
};

}  // namespace commands::backup
