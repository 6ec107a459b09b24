#include "commands/gateway/own_checks.h"

#include <algorithm>
#include <mutex>
#include <sstream>

#include "common/beneath.h"
#include "common/fs.h"
#include "platform/app_folders.h"

namespace commands::gateway {

namespace {

constexpr std::size_t kKept = 500;
constexpr std::size_t kNonceLength = 32;
constexpr std::size_t kEntryIdLength = 36;
// 500 lines of a nonce and an entry id, with room to spare.
constexpr std::uintmax_t kMaxRecordBytes = 64 * 1024;

// One line: "<nonce>" until the proof is confirmed, then "<nonce> <entry id>".
struct Line {
  std::string nonce;
  std::string entry_id;
};

std::mutex& file_lock() {
  static std::mutex lock;
  return lock;
}

bool is_nonce(std::string_view text) {
  return text.size() == kNonceLength &&
         text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool is_entry_id(std::string_view text) {
  return text.size() == kEntryIdLength &&
         text.find_first_not_of("0123456789abcdef-") == std::string::npos;
}

common::Result<std::filesystem::path> record_path() {
  auto folder = platform::app_data_folder();
  if (!folder) return folder.error();
  return *folder / "own-checks.txt";
}

// Only well-formed lines count: the file is ours, but a damaged one must not mark anything else.
// No file is no record.
common::Result<std::vector<Line>> read_lines(const std::filesystem::path& path,
                                             common::FileFault* fault = nullptr) {
  std::vector<Line> out;
  common::FileFault why = common::FileFault::None;
  auto text = common::read_regular_file(path, kMaxRecordBytes, &why);
  if (fault) *fault = why;
  if (!text) {
    if (why == common::FileFault::Missing) return out;
    return text.error();
  }
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    const std::string_view nonce = std::string_view(line).substr(0, space);
    if (!is_nonce(nonce)) continue;
    if (space == std::string::npos) {
      out.push_back({std::string(nonce), {}});
    } else if (is_entry_id(std::string_view(line).substr(space + 1))) {
      out.push_back({std::string(nonce), line.substr(space + 1)});
    }
  }
  return out;
}

common::Status write_lines(const std::filesystem::path& path, const std::vector<Line>& lines) {
  const std::size_t from = lines.size() > kKept ? lines.size() - kKept : 0;
  std::string text;
  for (std::size_t i = from; i < lines.size(); ++i) {
    text += lines[i].nonce;
    if (!lines[i].entry_id.empty()) text += ' ' + lines[i].entry_id;
    text += '\n';
  }
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  return common::write_file_atomic(path, text, common::kSecretFileMode);
}

// A record too large or no file at all starts over: its checks then mark nothing, which is the
// safe side, and new ones are still recorded. Any other failure keeps it for the next try.
common::Result<std::vector<Line>> lines_to_change(const std::filesystem::path& path) {
  common::FileFault fault = common::FileFault::None;
  auto lines = read_lines(path, &fault);
  if (lines) return lines;
  if (fault == common::FileFault::TooLarge || fault == common::FileFault::NotRegular ||
      fault == common::FileFault::Link) {
    return std::vector<Line>{};
  }
  return lines.error();
}

}  // namespace

common::Status remember_own_check(const std::string& nonce) {
  if (!is_nonce(nonce)) return common::Error{"not a check nonce"};
  auto path = record_path();
  if (!path) return path.error();
  std::lock_guard guard(file_lock());
  auto lines = lines_to_change(*path);
  if (!lines) return lines.error();
  lines->push_back({nonce, {}});
  return write_lines(*path, *lines);
}

common::Status bind_own_check(const std::string& nonce, const std::string& entry_id) {
  if (!is_nonce(nonce)) return common::Error{"not a check nonce"};
  if (!is_entry_id(entry_id)) return common::Error{"not an audit entry id"};
  auto path = record_path();
  if (!path) return path.error();
  std::lock_guard guard(file_lock());
  auto lines = lines_to_change(*path);
  if (!lines) return lines.error();
  auto line = std::find_if(lines->begin(), lines->end(),
                           [&](const Line& l) { return l.nonce == nonce && l.entry_id.empty(); });
  // Only a nonce recorded before its check was sent may be tied, and only once.
  if (line == lines->end()) return common::Error{"no unconfirmed record of this check"};
  line->entry_id = entry_id;
  return write_lines(*path, *lines);
}

common::Result<std::vector<OwnCheck>> own_checks() {
  auto path = record_path();
  if (!path) return path.error();
  std::lock_guard guard(file_lock());
  auto lines = read_lines(*path);
  if (!lines) return lines.error();
  std::vector<OwnCheck> out;
  for (auto& line : *lines) {
    if (!line.entry_id.empty()) out.push_back({std::move(line.nonce), std::move(line.entry_id)});
  }
  return out;
}

}  // namespace commands::gateway
