/*
 * Writes a 43-character alphanumeric secret atomically into data_dir and takes it back once: the
 * file is unlinked before any check, then accepted only when owned by this process's effective
 * user and well formed.
 */
#include "webview/browser/login_handover.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "common/beneath.h"
#include "common/fs.h"

namespace shell::browser {

namespace {

constexpr std::string_view kFileName = "browser-login-handover";
constexpr std::size_t kSecretLength = 43;

bool well_formed(std::string_view s) {
  return s.size() == kSecretLength &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

}  // namespace

common::Status write_login_handover(const std::filesystem::path& data_dir,
                                    std::string_view secret) {
  if (!well_formed(secret)) return common::Error{"not a sign-in secret"};
  return common::write_file_atomic(data_dir / kFileName, secret, common::kSecretFileMode);
}

std::optional<std::string> take_login_handover(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kFileName;
  auto fd = common::open_regular_file(path);
  std::error_code ec;
  // Removing right after opening means a bad file is still consumed, while the open descriptor
  // keeps it readable.
  std::filesystem::remove(path, ec);
  if (!fd) return std::nullopt;
  struct stat st {};
  // A file owned by another user is refused.
  if (::fstat(fd->get(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
  auto secret = common::read_capped(fd->get(), path, kSecretLength);
  // The read is capped at the exact length, and well_formed then demands all 43 characters be
  // letters or digits.
  if (!secret || !well_formed(*secret)) return std::nullopt;
  return std::move(*secret);
}

}  // namespace shell::browser
