/*
 * Keeps a small side file beside the store, at the store's path with "-head" appended, recording
 * the newest audit entry's seq and hash and any chain break found so far. HeadFile rewrites that
 * record in place at offset zero and syncs it, fsyncing the directory once when it created the
 * file. read_head_file reads the record back and retries when the embedded check digest does not
 * match. compare_head_file then checks the result against the audit_log table and the store's
 * head-file setting, turning a mismatch into a HeadFinding that says what was lost.
 */
#include "velmoran/core/audit_head.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/blake3.h"
#include "common/json.h"
#include "sqlite_stmt.h"
#include "velmoran/core/audit.h"

namespace velmoran::core {

namespace {

// A read whose digest does not match is retried this many times before the file is reported as
// holding no record.
constexpr int kTornReadRetries = 3;

std::string error_text(int err) {
  return std::strerror(err);
}

// The record's own digest, so that a read that met a write half-way is told from a bad file.
std::string check_of(const common::Json& fields) {
  // First 16 hex characters of BLAKE3 over the compact JSON. to_json computes it before "check" is
  // added, and from_text erases "check" before recomputing, so both hash the same fields.
  return common::blake3_hex(common::to_compact(fields)).substr(0, 16);
}

common::Json to_json(const HeadRecord& record) {
  common::Json out = common::Json::object();
  if (record.head) {
    out["seq"] = record.head->seq;
    out["entry_hash"] = record.head->hash;
  }
  if (record.broken) {
    out["broken"] = record.broken->problem;
    // The key is written as null when the seq is unknown, so it is present whenever "broken" is.
    // from_text treats null or any non-integer as unknown.
    out["broken_at_seq"] =
        record.broken->at_seq ? common::Json(*record.broken->at_seq) : common::Json(nullptr);
  }
  out["check"] = check_of(out);
  return out;
}

std::optional<HeadRecord> from_text(std::string_view text) {
  auto json = common::parse_lenient(text);
  // Any failure here returns nullopt, which makes read_head_file try again.
  if (!json || !json->is_object() || !(*json)["check"].is_string()) return std::nullopt;
  const std::string check = (*json)["check"];
  json->erase("check");
  if (check != check_of(*json)) return std::nullopt;
  HeadRecord record;
  const common::Json& j = *json;
  // A record may carry a head, a finding, both or neither. A seq without a string entry_hash
  // rejects the whole record.
  if (j.contains("seq")) {
    if (!j["seq"].is_number_integer() || !j.contains("entry_hash") ||
        !j["entry_hash"].is_string()) {
      return std::nullopt;
    }
    record.head = AuditHead{j["seq"].get<std::int64_t>(), j["entry_hash"].get<std::string>()};
  }
  if (j.contains("broken")) {
    if (!j["broken"].is_string()) return std::nullopt;
    HeadFinding finding{j["broken"].get<std::string>(), std::nullopt};
    if (j.contains("broken_at_seq") && j["broken_at_seq"].is_number_integer()) {
      finding.at_seq = j["broken_at_seq"].get<std::int64_t>();
    }
    record.broken = std::move(finding);
  }
  return record;
}

common::Result<std::string> read_all(int fd) {
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    // pread from an explicit offset, so each retry in read_head_file rereads from the start
    // without seeking.
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Error{error_text(errno)};
    }
    // The size test runs before the append, so up to one more 4096-byte buffer may be added past
    // 64 KiB.
    if (n == 0 || text.size() > 64 * 1024) break;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

bool has_head_note(PolicyDb& db) {
  // A failed load counts as no note.
  auto note = load_setting(db, kHeadFileSetting);
  return note && note->has_value();
}

}  // namespace

std::filesystem::path head_file_path(const std::filesystem::path& store) {
  // For example, "data/x.db" becomes "data/x.db-head" in the same directory.
  return std::filesystem::path(store.string() + "-head");
}

common::Result<std::optional<HeadRecord>> read_head_file(const std::filesystem::path& store) {
  const auto path = head_file_path(store);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A missing file is an empty optional, not an error; compare_head_file decides whether that
    // matters.
    if (errno == ENOENT) return std::optional<HeadRecord>{};
    return common::Error{"reading " + path.string() + ": " + error_text(errno)};
  }
  common::Result<std::optional<HeadRecord>> out =
      common::Error{"reading " + path.string() + ": it holds no record"};
  // A read error stops at once. A torn record is read again, since a pwrite may finish between
  // attempts.
  for (int attempt = 0; attempt < kTornReadRetries; ++attempt) {
    auto text = read_all(fd);
    if (!text) {
      out = common::Error{"reading " + path.string() + ": " + text.error().message};
      break;
    }
    if (auto record = from_text(*text)) {
      out = std::optional<HeadRecord>(std::move(*record));
      break;
    }
  }
  ::close(fd);
  return out;
}

// Checks in order: unreadable file, missing file when the store's setting says one was written, a
// finding already recorded, then the recorded seq's hash in audit_log. An empty optional means
// nothing wrong. Database failures come back as errors, not findings.
common::Result<std::optional<HeadFinding>> compare_head_file(
    PolicyDb& db, const common::Result<std::optional<HeadRecord>>& read) {
  using Found = std::optional<HeadFinding>;
  if (!read) {
    return Found(HeadFinding{
        "The record of the audit log's newest entry cannot be read (" + read.error().message + ")",
        std::nullopt});
  }
  if (!*read) {
    if (!has_head_note(db)) return Found{};  // a store from before head files, or a new one
    return Found(
        HeadFinding{"The record of the audit log's newest entry is missing", std::nullopt});
  }
  const HeadRecord& record = **read;
  // A recorded finding is returned without checking the head, so it keeps being reported.
  if (record.broken) return Found(*record.broken);
  if (!record.head) return Found{};
  auto stmt = prepare(db, "SELECT entry_hash FROM audit_log WHERE seq = ?1");
  if (!stmt) return stmt.error();
  if (auto st = stmt->bind(record.head->seq); !st) return st.error();
  auto row = stmt->step();
  if (!row) return row.error();
  if (*row && stmt->view(0).value_or("") == record.head->hash) return Found{};
  const std::string recorded = std::to_string(record.head->seq);
  // The row exists with a different hash, so the entry at that seq was rewritten.
  if (*row) {
    return Found(HeadFinding{"Audit entry " + recorded +
                                 " is not the entry recorded as the newest: newer entries were "
                                 "removed and others written in their place",
                             record.head->seq});
  }
  auto head = audit_chain_head(db);
  if (!head) return head.error();
  // If the store now ends at seq 7 and the record says 10, the first missing entry is min(8, 10) =
  // 8. An empty table gives 0.
  const std::int64_t first_missing =
      *head ? std::min((*head)->first + 1, record.head->seq) : std::int64_t{0};
  return Found(HeadFinding{"The audit log ends before its newest recorded entry (" + recorded +
                               "): the newest entries were removed",
                           first_missing});
}

common::Result<HeadFile> HeadFile::open(const std::filesystem::path& store) {
  auto path = head_file_path(store);
  // Checked before the O_CREAT open so that created_ tells sync() to make the new name durable in
  // its directory.
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return common::Error{"opening " + path.string() + ": " + error_text(errno)};
  return HeadFile(fd, std::move(path), !existed);
}

// The moved-from fd becomes -1 so its destructor closes nothing.
HeadFile::HeadFile(HeadFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      created_(other.created_),
      size_(other.size_) {}

HeadFile::~HeadFile() {
  if (fd_ >= 0) ::close(fd_);
}

common::Status HeadFile::write(const HeadRecord& record) {
  std::string text = common::to_compact(to_json(record));
  // Padded to the largest size written: a shorter record never leaves the tail of a longer one.
  size_ = std::max(size_, text.size() + 1);
  // If a 100-byte line was written before and the new JSON is 80 bytes, size_ stays 101 and the
  // text is padded with spaces to 100 bytes, then '\n'.
  text.resize(size_ - 1, ' ');
  text += '\n';
  // One pwrite at offset zero with no truncation. A partial count is reported as a short write.
  // Durability needs a separate sync().
  const ssize_t n = ::pwrite(fd_, text.data(), text.size(), 0);
  if (n != static_cast<ssize_t>(text.size())) {
    return common::Error{"writing " + path_.string() + ": " +
                         (n < 0 ? error_text(errno) : std::string("short write"))};
  }
  return {};
}

common::Status HeadFile::sync() {
  if (::fdatasync(fd_) != 0) {
    return common::Error{"flushing " + path_.string() + ": " + error_text(errno)};
  }
  // created_ is cleared only after a successful directory fsync, so a failed one is tried again on
  // the next sync. A directory that cannot be opened is not reported.
  if (created_) {
    const int dir = ::open(path_.parent_path().empty() ? "." : path_.parent_path().c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      if (::fsync(dir) == 0) created_ = false;
      ::close(dir);
    }
  }
  return {};
}

}  // namespace velmoran::core
