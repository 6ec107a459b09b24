/*
 * Recognises lines printed by the gateway itself by their opening: a timestamp of ISO shape, a
 * space, a bracketed tag of at most 64 allowed characters, then an optional space and message.
 * Both predicates parse the line first and compare only the tag and the start of the message, so
 * text later in a line cannot make it match. The returned views point into the caller's string and
 * live only as long as it.
 */
#include "base/supervision/gateway_line.h"

#include <array>

namespace base {

namespace {

constexpr std::size_t kMaxTag = 64;

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// "2026-12-16T07:16:35.123Z" and its offset forms: date, 'T', time, optional fraction and zone.
bool iso_timestamp(std::string_view t) {
  // 19 characters is the bare date-time shape; up to 21 more allow a fraction and a zone such as Z
  // or +hh:mm, which the second loop checks only by character set.
  if (t.size() < 19 || t.size() > 40) return false;
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !digit(t[i]) : t[i] != kShape[i]) return false;
  }
  for (char c : t.substr(kShape.size())) {
    if (!digit(c) && c != '.' && c != ':' && c != '+' && c != '-' && c != 'Z') return false;
  }
  return true;
}

bool tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit(c) || c == '-' || c == '_' ||
         c == '.' || c == '/' || c == ':';
}

}  // namespace

std::optional<GatewayLine> parse_gateway_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto space = line.find(' ');
  // The timestamp must be the first space-separated word, so a line that opens with a space or
  // other text never parses.
  if (space == std::string_view::npos || !iso_timestamp(line.substr(0, space))) return std::nullopt;
  std::string_view rest = line.substr(space + 1);
  if (!rest.starts_with('[')) return std::nullopt;
  const auto close = rest.find(']');
  // close == 1 is an empty "[]"; close - 1 is the tag length, so a 65-character tag is rejected.
  // "[gateway] up" gives close = 8 and a 7-character tag.
  if (close == std::string_view::npos || close == 1 || close - 1 > kMaxTag) return std::nullopt;
  const std::string_view tag = rest.substr(1, close - 1);
  for (char c : tag) {
    if (!tag_char(c)) return std::nullopt;
  }
  rest.remove_prefix(close + 1);
  // The tag must end the line or be followed by a space; exactly one space is dropped, so
  // "[gateway]  x" keeps " x" as its message.
  if (!rest.empty() && !rest.starts_with(' ')) return std::nullopt;
  if (!rest.empty()) rest.remove_prefix(1);
  return GatewayLine{tag, rest};
}

bool gateway_line_opens(std::string_view line, std::string_view tag, std::string_view start) {
  auto parsed = parse_gateway_line(line);
  return parsed && parsed->tag == tag && parsed->message.starts_with(start);
}

bool is_gateway_reload_line(std::string_view line) {
  auto parsed = parse_gateway_line(line);
  if (!parsed) return false;
  // The reload subsystem's own tag, or the gateway's.
  constexpr std::array<std::string_view, 2> kTags = {"gateway", "reload"};
  bool tagged = false;
  for (auto t : kTags) tagged = tagged || parsed->tag == t;
  // The message only has to start with the reload text, so words after it still match.
  return tagged && parsed->message.starts_with(kGatewayReloadMessage);
}

}  // namespace base
