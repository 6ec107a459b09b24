#include "commands/backup/zip_archive.h"

namespace commands::backup {

namespace {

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
  auto& data = buffers_.emplace_back(std::move(bytes));
  zip_source_t* src = zip_source_buffer(zip_.get(), data.data(), data.size(), 0);
  if (!src) return common::Error{"Zip error: " + archive_error(zip_.get())};
  zip_int64_t index = zip_file_add(zip_.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(src);
    return common::Error{"Zip error: " + archive_error(zip_.get())};
  }
  auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(zip_.get(), i, ZIP_CM_DEFLATE, 6) != 0 ||
      zip_file_set_dostime(zip_.get(), i, 0, kDosDate1980, 0) != 0) {
    return common::Error{"Zip error: " + archive_error(zip_.get())};
  }
  return {};
}

common::Status ZipWriter::finish() {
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
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0 ||
        !(st.valid & ZIP_STAT_NAME)) {
      return common::Error{"Invalid zip archive: " + archive_error(z)};
    }
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    r.entries_.push_back(ZipEntryInfo{static_cast<std::uint64_t>(i), name ? name : st.name,
                                      (st.valid & ZIP_STAT_SIZE) ? st.size : 0,
                                      (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0});
  }
  return r;
}

const ZipEntryInfo* ZipReader::find(std::string_view name) const {
  for (const auto& e : entries_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

common::Result<std::string> ZipReader::read(const ZipEntryInfo& entry, std::uint64_t limit) const {
  zip_file_t* file = zip_fopen_index(zip_.get(), entry.index, 0);
  if (!file) return common::Error{archive_error(zip_.get())};
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(file, zip_fclose);
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
    if (n < 0) return common::Error{zip_error_strerror(zip_file_get_error(file))};
    if (n == 0) break;
    if (out.size() + static_cast<std::uint64_t>(n) > limit) {
      return common::Error{"entry is larger than allowed"};
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace commands::backup
