#include "commands/gateway/own_checks.h"

#include <mutex>
#include <sstream>

#include "common/fs.h"
#include "platform/app_folders.h"

namespace commands::gateway {

namespace {

constexpr std::size_t kKept = 500;
constexpr std::size_t kNonceLength = 32;

std::mutex& file_lock() {
  static std::mutex lock;
  return lock;
}

bool is_nonce(const std::string& text) {
  return text.size() == kNonceLength &&
         text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

common::Result<std::filesystem::path> record_path() {
  auto folder = platform::app_data_folder();
  if (!folder) return folder.error();
  return *folder / "own-checks.txt";
}

// Only well-formed lines count: the file is ours, but a damaged one must not mark anything else.
std::vector<std::string> read_nonces(const std::filesystem::path& path) {
  std::vector<std::string> out;
  auto text = common::read_file(path);
  if (!text) return out;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (is_nonce(line)) out.push_back(line);
  }
  return out;
}

}  // namespace

common::Status remember_own_check(const std::string& nonce) {
  if (!is_nonce(nonce)) return common::Error{"not a check nonce"};
  auto path = record_path();
  if (!path) return path.error();
  std::lock_guard guard(file_lock());
  auto nonces = read_nonces(*path);
  nonces.push_back(nonce);
  const std::size_t from = nonces.size() > kKept ? nonces.size() - kKept : 0;
  std::string text;
  for (std::size_t i = from; i < nonces.size(); ++i) text += nonces[i] + '\n';
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  return common::write_file_atomic(*path, text, common::kSecretFileMode);
}

std::vector<std::string> own_check_nonces() {
  auto path = record_path();
  if (!path) return {};
  std::lock_guard guard(file_lock());
  return read_nonces(*path);
}

}  // namespace commands::gateway
