// The audit chain's newest entry, recorded a second time in a small file beside the store
// ("<store>-head"), so that deleting the newest entries is seen: a chain that ends before the
// recorded entry, or holds another entry at its seq, was cut short.
//
// The audit writer's flusher rewrites the file in place after each flush of the WAL, so it never
// names an entry that is not durable; after a crash it may lag behind the store, never run ahead.
// What was once found wrong stays in the file (`broken`), so a later restart or a chain that has
// grown past the cut still reports it. The store's settings note that the log has a head file
// ("audit_head_file"): a store that says so but has no file counts as broken. A store from a
// build without head files (no note) gets one from its current head on first start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "velmoran/core/store.h"

namespace velmoran::core {

struct AuditHead {
  std::int64_t seq = 0;
  std::string hash;
  bool operator==(const AuditHead&) const = default;
};

// Why the chain counts as broken although every link holds.
struct HeadFinding {
  std::string problem;
  std::optional<std::int64_t> at_seq;  // the first entry known to be missing or replaced
  bool operator==(const HeadFinding&) const = default;
};

struct HeadRecord {
  std::optional<AuditHead> head;  // none while the log is empty
  std::optional<HeadFinding> broken;
};

std::filesystem::path head_file_path(const std::filesystem::path& store);

// nullopt when there is no file; an error when it cannot be read or holds no record.
common::Result<std::optional<HeadRecord>> read_head_file(const std::filesystem::path& store);

// Compares a read of the head file (taken before the store was read) with the store, inside
// the caller's read transaction.
common::Result<std::optional<HeadFinding>> compare_head_file(
    PolicyDb& db, const common::Result<std::optional<HeadRecord>>& read);

// The writer's handle on the file: created owner-only, then rewritten in place.
class HeadFile {
 public:
  static common::Result<HeadFile> open(const std::filesystem::path& store);
  HeadFile(HeadFile&& other) noexcept;
  HeadFile& operator=(HeadFile&&) = delete;
  HeadFile(const HeadFile&) = delete;
  HeadFile& operator=(const HeadFile&) = delete;
  ~HeadFile();

  common::Status write(const HeadRecord& record);  // one write, no flush
  common::Status sync();                           // the file, and its folder once created

 private:
  HeadFile(int fd, std::filesystem::path path, bool created)
      : fd_(fd), path_(std::move(path)), created_(created) {}
  int fd_;
  std::filesystem::path path_;
  bool created_;
  std::size_t size_ = 512;  // one sector: rewritten in place, never torn by a power cut
};

inline constexpr const char* kHeadFileSetting = "audit_head_file";

}  // namespace velmoran::core
