#include "commands/providers/login_url.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "commands/providers/logging.h"
#include "common/redact.h"

namespace commands::providers {

namespace {

constexpr std::array<std::string_view, 2> kSchemes = {"https://", "http://"};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view scheme_of(std::string_view url) {
  for (auto scheme : kSchemes) {
    if (url.starts_with(scheme)) return scheme;
  }
  return {};
}

// What follows the scheme up to the path, query or fragment.
std::string_view authority_of(std::string_view url, std::string_view scheme) {
  std::string_view rest = url.substr(scheme.size());
  return rest.substr(0, rest.find_first_of("/?#"));
}

bool host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.';
}

bool digits(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The host of an authority without a user part: a name or address, or "[::1]"; an optional
// port.
std::optional<std::string> host_of(std::string_view authority) {
  std::string_view host;
  std::string_view after;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (host != "[::1]") return std::nullopt;
    after = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    after = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), host_char)) return std::nullopt;
  }
  if (!after.empty() && !(after.front() == ':' && digits(after.substr(1)))) return std::nullopt;
  return lower(host);
}

// Where a URL printed in running text ends: at a space, without the sentence's closing marks.
std::string_view url_token(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && !is_space(text[end])) ++end;
  std::string_view token = text.substr(0, end);
  while (!token.empty() &&
         std::string_view(".,;:!?)]}'\">").find(token.back()) != std::string_view::npos) {
    token.remove_suffix(1);
  }
  return token;
}

// Where the next URL starts in `text` from `from`, its scheme in any case; npos when none does.
// One pass from `from`: nothing before it is looked at again.
std::size_t next_url(std::string_view text, std::size_t from) {
  const auto opens_at = [text](std::size_t at, std::string_view scheme) {
    if (text.size() - at < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(text[at + i])) != scheme[i]) return false;
    }
    return true;
  };
  for (std::size_t at = from; at < text.size(); ++at) {
    if (std::tolower(static_cast<unsigned char>(text[at])) != 'h') continue;
    for (auto scheme : kSchemes) {
      if (opens_at(at, scheme)) return at;
    }
  }
  return std::string_view::npos;
}

// A login that prints link after link is not logged link by link.
constexpr int kRefusalsLogged = 5;
// A real sign-in line holds one link; a line packed with them is not searched to its end.
constexpr int kUrlsPerLine = 64;

}  // namespace

std::optional<std::string> openable_login_url(std::string_view url) {
  if (url.empty() || url.size() > kMaxLoginUrl) return std::nullopt;
  // Printable ASCII only: no control characters, no spaces, no look-alike letters.
  if (!std::all_of(url.begin(), url.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; })) {
    return std::nullopt;
  }
  const std::string_view scheme = scheme_of(url);
  if (scheme.empty()) return std::nullopt;
  const std::string_view authority = authority_of(url, scheme);
  // A user part makes a link read as one host and go to another.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  const auto host = host_of(authority);
  if (!host) return std::nullopt;
  if (scheme == "http://" && *host != "127.0.0.1" && *host != "localhost" && *host != "[::1]") {
    return std::nullopt;
  }
  return std::string(url);
}

std::string without_url_details(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t found = next_url(text, 0); found != std::string_view::npos;
       found = next_url(text, at)) {
    out.append(text.substr(at, found - at));
    const std::string_view token = url_token(text.substr(found));
    const std::string origin = common::url_for_log(token);
    out += origin;
    if (token.size() > origin.size()) out += "/\u2026";
    at = found + token.size();
  }
  out.append(text.substr(at));
  return out;
}

LoginPageOpener::LoginPageOpener(std::function<void(const std::string&)> open)
    : open_(std::move(open)) {}

void LoginPageOpener::saw(std::string_view out, std::string_view err) {
  scan(out, out_);
  scan(err, err_);
}

void LoginPageOpener::scan(std::string_view text, Progress& at) {
  // Each byte is looked at once: a line still unfinished is not searched again on every read.
  while (!opened_ && at.looked < text.size()) {
    const auto nl = text.find('\n', at.looked);
    if (nl == std::string_view::npos) {
      at.looked = text.size();
      return;
    }
    const std::string_view line = text.substr(at.line, nl - at.line);
    at.line = at.looked = nl + 1;
    open_first_url(line);
  }
}

void LoginPageOpener::open_first_url(std::string_view line) {
  std::size_t found = next_url(line, 0);
  for (int tries = 0; !opened_ && found != std::string_view::npos && tries < kUrlsPerLine;
       ++tries) {
    // Looked at up to one byte past the longest openable link: that is enough to refuse it.
    const std::string_view window = line.substr(found, kMaxLoginUrl + 1);
    const bool too_long =
        window.size() > kMaxLoginUrl && window.find_first_of(" \t\r\n") == std::string_view::npos;
    const std::string_view token = url_token(window);
    if (auto url = too_long ? std::nullopt : openable_login_url(token)) {
      opened_ = true;
      open_(*url);
    } else if (refusals_++ < kRefusalsLogged) {
      log()->warn(
          "provider login: not opening a link it printed ({}): only https, or http to "
          "this computer, without control characters",
          common::url_for_log(token));
    }
    found = next_url(line, found + 1);
  }
}

}  // namespace commands::providers
