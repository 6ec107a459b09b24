/*
 * Wraps libzip to write and read backup packages. ZipWriter gathers entries from memory buffers or
 * from files that are opened and hashed only when finish() writes the archive, stamping each entry
 * with the same compression settings and date. ZipReader opens an archive with a consistency
 * check, records every entry's stated sizes and Unix mode up front, and streams entry contents in
 * 64 KiB pieces, stopping once a byte limit is passed.
 */
#include "commands/backup/zip_archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/blake3.h"

namespace commands::backup {

namespace {

// Used where no archive handle exists yet, as after a failed zip_open. A temporary zip_error_t
// turns the code into text and is released before returning.
std::string code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::string archive_error(zip_t* z) {
  return zip_error_strerror(zip_get_error(z));
}

// Passed with time 0 in set_entry_options, so every entry carries the same stamp whenever it is
// packed.
constexpr zip_uint16_t kDosDate1980 = 0x0021;

}  // namespace

common::Result<ZipWriter> ZipWriter::create(const std::filesystem::path& path) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!z) return common::Error{"Failed to create zip file: " + code_text(code)};
  ZipWriter w;
  w.zip_.reset(z);
  return w;
}

common::Status ZipWriter::add(const std::string& name, std::string bytes) {
  // A deque never moves its elements when it grows, so the pointer handed to libzip stays valid
  // until finish(). The free flag 0 keeps ownership here rather than with libzip.
  auto& data = buffers_.emplace_back(std::move(bytes));
  zip_source_t* src = zip_source_buffer(zip_.get(), data.data(), data.size(), 0);
  if (!src) return common::Error{"Zip error: " + archive_error(zip_.get())};
  zip_int64_t index = zip_file_add(zip_.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // The archive took no ownership of a source it failed to add, so the source is freed here.
    zip_source_free(src);
    return common::Error{"Zip error: " + archive_error(zip_.get())};
  }
  // Compression and date can only be set once the entry has an index.
  return set_entry_options(index);
}

common::Status ZipWriter::set_entry_options(zip_int64_t index) {
  auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(zip_.get(), i, ZIP_CM_DEFLATE, 6) != 0 ||
      zip_file_set_dostime(zip_.get(), i, 0, kDosDate1980, 0) != 0) {
    return common::Error{"Zip error: " + archive_error(zip_.get())};
  }
  return {};
}

namespace {

// State of one streamed entry while libzip reads it.
struct FileSource {
  ZipWriter::FileEntry entry;
  common::UniqueFd fd;
  common::Blake3 hasher;
  std::uint64_t read = 0;
  zip_error_t error{};
};

zip_int64_t file_source_callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  // Implements libzip's source protocol for one file entry. Failures record a libzip code and
  // errno in s->error, and ZIP_SOURCE_ERROR copies that out later.
  auto* s = static_cast<FileSource*>(state);
  auto fail = [s](int code) -> zip_int64_t {
    zip_error_set(&s->error, code, errno);
    return -1;
  };
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      // The file is opened at OPEN, during finish(), not when the entry is added. Resetting the
      // hasher and counter means a reopened source hashes from the start.
      auto fd = s->entry.open_file();
      if (!fd) return fail(ZIP_ER_OPEN);
      s->fd = std::move(*fd);
      s->hasher = common::Blake3();
      s->read = 0;
      return 0;
    }
    case ZIP_SOURCE_READ: {
      for (;;) {
        ssize_t n = ::read(s->fd.get(), data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(ZIP_ER_READ);
        s->read += static_cast<std::uint64_t>(n);
        // A file that grew fails on the read that passes the size: with a declared size of 10, a
        // read bringing the total to 12 fails before that piece is hashed.
        if (s->read > s->entry.size) return fail(ZIP_ER_INCONS);
        s->hasher.update(
            std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(n)));
        // The end: what was packed must be what the manifest states.
        if (n == 0 && (s->read != s->entry.size || s->hasher.finalize_hex() != s->entry.blake3)) {
          return fail(ZIP_ER_INCONS);
        }
        return n;
      }
    }
    case ZIP_SOURCE_CLOSE:
      s->fd.reset();
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->entry.size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s->error);
      delete s;  // made in add_file; libzip owns the source from then on
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

common::Status ZipWriter::add_file(const std::string& name, FileEntry entry) {
  // Until release, the unique_ptr frees the state if zip_source_function fails.
  auto state = std::make_unique<FileSource>();
  state->entry = std::move(entry);
  zip_error_init(&state->error);
  zip_source_t* src = zip_source_function(zip_.get(), file_source_callback, state.get());
  if (!src) {
    zip_error_fini(&state->error);
    return common::Error{"Zip error: " + archive_error(zip_.get())};
  }
  // Read before the release, because a failed zip_file_add frees the source below, and the FREE
  // command deletes the state.
  const auto mode = state->entry.mode;
  (void)state.release();  // freed by the callback on ZIP_SOURCE_FREE
  zip_int64_t index = zip_file_add(zip_.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(src);
    return common::Error{"Zip error: " + archive_error(zip_.get())};
  }
  if (auto set = set_entry_options(index); !set) return set;
  if (mode) {
    // Unix external attributes keep the file type and mode in the upper 16 bits; ZipReader::open
    // shifts them back down by 16.
    const zip_uint32_t attributes = static_cast<zip_uint32_t>(S_IFREG | (*mode & 07777)) << 16;
    if (zip_file_set_external_attributes(zip_.get(), static_cast<zip_uint64_t>(index), 0,
                                         ZIP_OPSYS_UNIX, attributes) != 0) {
      return common::Error{"Zip error: " + archive_error(zip_.get())};
    }
  }
  return {};
}

common::Status ZipWriter::finish() {
  // zip_close writes the archive and frees the handle on success, so zip_ is then only released.
  // On failure zip_ still owns the handle and ZipCloser discards it. buffers_ is cleared only
  // after a success, since libzip reads it during close.
  if (zip_close(zip_.get()) != 0) {
    return common::Error{"Zip finalize error: " + archive_error(zip_.get())};
  }
  (void)zip_.release();
  buffers_.clear();
  return {};
}

common::Result<ZipReader> ZipReader::open(const std::filesystem::path& path) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  // The code reports ZIP_ER_EXISTS from a read-only open as a duplicate entry name.
  if (!z && code == ZIP_ER_EXISTS) {
    return common::Error{"Package contains the same entry name more than once. Import blocked."};
  }
  if (!z) return common::Error{"Invalid zip archive: " + code_text(code)};
  ZipReader r;
  r.zip_.reset(z);
  zip_int64_t count = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // An entry with no readable stat or no name fails the whole open, so entries_ never holds a
    // nameless entry.
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0 ||
        !(st.valid & ZIP_STAT_NAME)) {
      return common::Error{"Invalid zip archive: " + archive_error(z)};
    }
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    // The name is libzip's guessed-encoding form, falling back to the raw name; sizes the
    // directory does not state are recorded as 0.
    ZipEntryInfo info{static_cast<std::uint64_t>(i), name ? name : st.name,
                      (st.valid & ZIP_STAT_SIZE) ? st.size : 0,
                      (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0, std::nullopt};
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) ==
            0 &&
        opsys == ZIP_OPSYS_UNIX) {
      const auto unix_mode = static_cast<mode_t>(attributes >> 16);
      // A mode is kept only for entries made on Unix whose type bits say regular file; all others
      // keep std::nullopt.
      if (S_ISREG(unix_mode)) info.mode = unix_mode & 07777;
    }
    r.entries_.push_back(std::move(info));
  }
  return r;
}

const ZipEntryInfo* ZipReader::find(std::string_view name) const {
  // Returns the first entry with exactly this name, or nullptr when none matches.
  for (const auto& e : entries_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

common::Result<std::string> ZipReader::read(const ZipEntryInfo& entry, std::uint64_t limit) const {
  std::string out;
  auto read = stream(entry, limit, [&out](std::string_view piece) -> common::Status {
    out.append(piece);
    return {};
  });
  if (!read) return read.error();
  return out;
}

common::Status ZipReader::stream(const ZipEntryInfo& entry, std::uint64_t limit,
                                 const Sink& sink) const {
  zip_file_t* file = zip_fopen_index(zip_.get(), entry.index, 0);
  if (!file) return common::Error{archive_error(zip_.get())};
  // Closes the entry on every return path, including a sink error.
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(file, zip_fclose);
  std::vector<char> buffer(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0) return common::Error{zip_error_strerror(zip_file_get_error(file))};
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // The total is checked before the piece reaches the sink, so the sink never receives more than
    // the limit: with a limit of 100 and 64 KiB pieces, it gets the first piece only if that piece
    // is within 100 bytes.
    if (total > limit) return common::Error{"entry is larger than allowed"};
    // A sink error stops the stream and is returned unchanged.
    if (auto taken = sink(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !taken) {
      return taken;
    }
  }
  return {};
}

}  // namespace commands::backup
