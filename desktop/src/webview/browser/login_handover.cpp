#include "webview/browser/login_handover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "common/fs.h"
#include "common/unique_fd.h"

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
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_size != static_cast<off_t>(kSecretLength)) {
    return std::nullopt;
  }
  std::string secret(kSecretLength, '\0');
  ssize_t n = ::read(fd.get(), secret.data(), secret.size());
  if (n != static_cast<ssize_t>(kSecretLength) || !well_formed(secret)) return std::nullopt;
  return secret;
}

}  // namespace shell::browser
