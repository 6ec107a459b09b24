// The sign-in page a provider login prints: the login's CLI runs in the sandbox, which has no
// display and no session bus, so the app opens the page for it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace commands::providers {

// `url` when it may be opened: https, or http to a loopback host only; printable ASCII, no user
// part, a host, at most kMaxLoginUrl bytes.
inline constexpr std::size_t kMaxLoginUrl = 4096;
std::optional<std::string> openable_login_url(std::string_view url);

// `text` with every http(s) URL in it (the scheme in any case) cut to its origin
// ("https://host/…").
std::string without_url_details(std::string_view text);

// Follows a login's outputs as they grow and opens the first openable URL on a whole line,
// once; URLs it may not open are logged by origin and skipped.
class LoginPageOpener {
 public:
  explicit LoginPageOpener(std::function<void(const std::string& url)> open);
  void saw(std::string_view out, std::string_view err);

 private:
  struct Progress {
    std::size_t line = 0;    // where the unfinished line starts
    std::size_t looked = 0;  // how far a line end was looked for
  };
  void scan(std::string_view text, Progress& at);
  void open_first_url(std::string_view line);

  std::function<void(const std::string&)> open_;
  Progress out_;
  Progress err_;
  bool opened_ = false;
  int refusals_ = 0;
};

}  // namespace commands::providers
