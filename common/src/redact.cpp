#include "common/redact.h"

#include <re2/re2.h>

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
  static const RE2 kAuthScheme(
      R"((authorization["']?\s*[:=]\s*["']?[a-z][a-z0-9-]*\s+)[^\s"',;]+)", caseless());
  // A user and password in an address: "https://user:pass@host".
  static const RE2 kUserInfo(R"((\b[a-z][a-z0-9+.-]*://)[^/\s@?#"']+@)", caseless());
  // A bot token sits in the path of Telegram's API addresses: ".../bot<token>/getMe".
  static const RE2 kBotPath(R"((/bot)\d+:[^/\s?#"']+)", caseless());

  std::string out(text);
  RE2::GlobalReplace(&out, kBotPath, "\\1[REDACTED]");
  RE2::GlobalReplace(&out, kUserInfo, "\\1[REDACTED]@");
  RE2::GlobalReplace(&out, kAuthScheme, "\\1[REDACTED]");
  RE2::GlobalReplace(&out, kBearer, "\\1[REDACTED]");
  RE2::GlobalReplace(&out, kOptionSpaced, "\\1[REDACTED]");
  RE2::GlobalReplace(&out, kDoubleQuoted, "\\1[REDACTED]\"");
  RE2::GlobalReplace(&out, kSingleQuoted, "\\1[REDACTED]'");
  RE2::GlobalReplace(&out, kBare, "\\1[REDACTED]");
  RE2::GlobalReplace(&out, kKeyShapes, "[REDACTED]");
  return out;
}

}  // namespace common
