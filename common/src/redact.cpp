#include "common/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <iterator>

namespace common {

namespace {

RE2::Options caseless() {
  RE2::Options options;
  options.set_case_sensitive(false);
  return options;
}

// A name that speaks of a secret.
const std::string kNameBody =
    R"([a-z0-9_.-]*(?:token|key|secret|password|passwd|authorization|credential|cookie))"
    R"([a-z0-9_.-]*)";
const std::string kName = R"((?:\b|--))" + kNameBody;
// An optional closing quote of the name, then ":" or "=".
const std::string kSeparator = R"(["']?\s*[:=]\s*)";

// A length or count of a secret ("token_len=32") says nothing of it.
bool is_length(re2::StringPiece match) {
  static const RE2 kLength(R"(.*(?:_len|_length|_count|_size)["']?\s*[:=]\s*\d+)", caseless());
  return RE2::FullMatch(match, kLength);
}

// kBare's replacement, except where the match is a length.
void replace_bare(std::string& text, const RE2& bare) {
  std::string out;
  re2::StringPiece input(text);
  re2::StringPiece groups[2];
  std::size_t pos = 0;
  while (pos < text.size() && bare.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 2) &&
         !groups[0].empty()) {
    const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
    out.append(text, pos, start - pos);
    if (is_length(groups[0])) {
      out.append(groups[0].data(), groups[0].size());
    } else {
      out.append(groups[1].data(), groups[1].size());
      out += "[REDACTED]";
    }
    pos = start + groups[0].size();
  }
  out.append(text, pos);
  text = std::move(out);
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  static const RE2 kBearer(R"((bearer\s+)[a-z0-9._~+/=-]+)", caseless());
  static const RE2 kOptionSpaced("(--" + kNameBody + R"(\s+)("[^"]*"|'[^']*'|[^\s"'-][^\s"']*))",
                                 caseless());
  static const RE2 kDoubleQuoted("(" + kName + kSeparator + R"(")(?:[^"\\]|\\.)*")", caseless());
  static const RE2 kSingleQuoted("(" + kName + kSeparator + R"(')[^']*')", caseless());
  static const RE2 kBare("(" + kName + kSeparator + R"()[^\s,;&"'{}\[\]]+)", caseless());
  static const RE2 kKeyShapes(
      R"(\b(?:sk-[a-z0-9_-]{16,}|\d{6,12}:[a-z0-9_-]{30,}|xox[abprs]-[a-z0-9-]{10,})"
      R"(|gh[pousr]_[a-z0-9]{20,}|aiza[0-9a-z_-]{30,}))",
      caseless());

  // The credentials of any scheme after an Authorization name ("Basic dXNl…", "Digest …").
  static const RE2 kAuthScheme(R"((authorization["']?\s*[:=]\s*["']?[a-z][a-z0-9-]*\s+)[^\s"',;]+)",
                               caseless());
  // A user and password in an address: "https://user:pass@host".
  static const RE2 kUserInfo(R"((\b[a-z][a-z0-9+.-]*://)[^/\s@?#"']+@)", caseless());
  // A sign-in's state or code in an address's query or fragment ("HTTPS://…/cb?state=…").
  static const RE2 kSignInQuery(R"(([?&#](?:state|code)=)[^\s&#"']+)", caseless());
  // A bot token sits in the path of Telegram's API addresses: ".../bot<token>/getMe".
  static const RE2 kBotPath(R"((/bot)\d+:[^/\s?#"']+)", caseless());

  std::string out(text);
  RE2::GlobalReplace(&out, kBotPath, "\\1[REDACTED]");
  RE2::GlobalReplace(&out, kUserInfo, "\\1[REDACTED]@");
  RE2::GlobalReplace(&out, kSignInQuery, "\\1[REDACTED]");
  RE2::GlobalReplace(&out, kAuthScheme, "\\1[REDACTED]");
  RE2::GlobalReplace(&out, kBearer, "\\1[REDACTED]");
  RE2::GlobalReplace(&out, kOptionSpaced, "\\1[REDACTED]");
  RE2::GlobalReplace(&out, kDoubleQuoted, "\\1[REDACTED]\"");
  RE2::GlobalReplace(&out, kSingleQuoted, "\\1[REDACTED]'");
  replace_bare(out, kBare);
  RE2::GlobalReplace(&out, kKeyShapes, "[REDACTED]");
  return out;
}

std::string url_for_log(std::string_view url) {
  constexpr std::size_t kMaxScheme = 32;
  constexpr std::size_t kMaxAuthority = 255;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto scheme_char = [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  const std::size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon > kMaxScheme || !letter(url.front()) ||
      !std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), scheme_char)) {
    return "(not a web address)";
  }
  std::string out;
  std::transform(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon) + 1,
                 std::back_inserter(out), lower);
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return out;
  rest.remove_prefix(2);
  // A browser ends the authority at a backslash too.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  out += "//";
  for (char c : authority.substr(0, kMaxAuthority)) {
    // It goes to logs: nothing that could rewrite a terminal's lines.
    const auto u = static_cast<unsigned char>(c);
    out += u <= 0x20 || u >= 0x7f ? '?' : lower(c);
  }
  if (authority.size() > kMaxAuthority) out += "\u2026";
  return out;
}

}  // namespace common
