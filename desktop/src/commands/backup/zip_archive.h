// ZIP files through libzip: a writer with the package's fixed entry settings, and a reader
// that reports every entry's stored sizes and reads entries with a byte limit.
#pragma once

#include <zip.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "common/result.h"
#include "common/unique_fd.h"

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
  // An entry whose bytes come from `open_file` at finish(), read in pieces: memory stays flat
  // whatever the size. What is read must be `size` bytes with the BLAKE3 `blake3`, so a file
  // changed since it was hashed fails the archive instead of disagreeing with its manifest.
  struct FileEntry {
    std::function<common::Result<common::UniqueFd>()> open_file;
    std::uint64_t size = 0;
    std::string blake3;
    // Kept in the entry's Unix attributes when set.
    std::optional<mode_t> mode;
  };
  common::Status add_file(const std::string& name, FileEntry entry);
  // "Zip finalize error: …".
  common::Status finish();

 private:
  ZipHandle zip_;
  std::deque<std::string> buffers_;  // libzip reads them at finish()
  common::Status set_entry_options(zip_int64_t index);
};

struct ZipEntryInfo {
  std::uint64_t index = 0;
  std::string name;
  std::uint64_t size = 0;             // uncompressed, as the directory states
  std::uint64_t compressed_size = 0;  // as the directory states
  // The permission bits of a regular file packed with Unix attributes; none in older packages.
  std::optional<mode_t> mode;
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
  // The same in pieces handed to `sink`: at most `limit` bytes are ever produced, whatever the
  // entry claims, so nothing is held whole and a bomb stops at the cap.
  using Sink = std::function<common::Status(std::string_view piece)>;
  common::Status stream(const ZipEntryInfo& entry, std::uint64_t limit, const Sink& sink) const;

 private:
  ZipHandle zip_;
  std::vector<ZipEntryInfo> entries_;
};

}  // namespace commands::backup
