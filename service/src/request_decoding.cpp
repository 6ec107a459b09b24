/*
 * Decodes HTTP request inputs (JSON bodies, query strings and the Content-Type header) into typed
 * requests. It also builds the status-and-message rejections sent back when an input is bad. Body
 * decoders declare fields with a required flag and a callback that fills the output, then run them
 * through decode_record. A syntax error maps to 400 and any other decode error to 422. The wait
 * query is split into percent-decoded pairs, and only timeout_secs is read from them.
 */
#include "velmoran/service/request_decoding.h"

#include <array>
#include <charconv>

#include "common/strict_json.h"
#include "common/text.h"

namespace velmoran::service {
namespace sj = common::strict_json;
namespace {

// Lowers ASCII letters only; every other byte, including UTF-8 bytes, stays as it is.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Strips only spaces and tabs, not other whitespace.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Unsigned decimal with an optional leading "+", in the integer parser's own words.
std::variant<std::uint64_t, std::string> parse_u64_text(std::string_view text) {
  // The variant carries either the parsed value or the message text to reject with.
  if (text.empty()) return std::string("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    // A lone "+" is reported as an invalid digit, not as an empty string.
    if (digits.empty()) return std::string("invalid digit found in string");
  }
  for (char c : digits) {
    // Checking every byte first leaves from_chars only overflow to report; otherwise it would stop
    // at a stray byte and succeed on the prefix, reading "12x" as 12.
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
  }
  std::uint64_t value = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // For example, "18446744073709551616" (2^64) passes the digit check but overflows, so it gets
  // this message.
  if (ec == std::errc::result_out_of_range) {
    return std::string("number too large to fit in target type");
  }
  return value;
}

}  // namespace

Rejection body_rejection(const sj::DecodeError& err) {
  // A syntax error means the body is not JSON at all (400); any other kind means valid JSON of the
  // wrong shape (422).
  if (err.kind == sj::ErrorKind::Syntax) {
    return Rejection{400, "Failed to parse the request body as JSON: " + err.message()};
  }
  return Rejection{422,
                   "Failed to deserialize the JSON body into the target type: " + err.message()};
}

Rejection query_rejection(std::string_view message) {
  return Rejection{400, "Failed to deserialize query string: " + std::string(message)};
}

std::vector<QueryPair> query_pairs(std::string_view query) {
  std::vector<QueryPair> out;
  // Each '&'-separated piece is one pair; empty pieces, as in "a=1&&b=2" or after a trailing '&',
  // are skipped.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      // The name is everything before the first '='. A piece with no '=' gets an empty value, so
      // "flag" gives ("flag", "").
      out.push_back({common::percent_decode(pair.substr(0, eq), true),
                     eq == std::string_view::npos
                         ? std::string()
                         : common::percent_decode(pair.substr(eq + 1), true)});
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

bool is_json_content_type(const HttpRequest& request) {
  const std::string* value = request.header("Content-Type");
  if (value == nullptr) return false;
  // Any byte other than tab or printable ASCII makes the header count as not JSON before any
  // parsing.
  for (char c : *value) {
    auto b = static_cast<unsigned char>(c);
    if (!(b == 0x09 || (b >= 0x20 && b <= 0x7E))) return false;
  }
  std::string_view media = *value;
  // Parameters after the first ';', such as a charset, are dropped before the type is compared.
  media = trim(media.substr(0, media.find(';')));
  auto slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  std::string type = lower(trim(media.substr(0, slash)));
  std::string subtype = lower(trim(media.substr(slash + 1)));
  if (type != "application" || subtype.empty()) return false;
  // Accepts application/json and suffixed types such as application/ld+json; the size check
  // rejects a bare "+json" subtype.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

Rejection unsupported_media_type() {
  return Rejection{415, "Expected request with `Content-Type: application/json`"};
}

Rejection body_too_large() {
  return Rejection{413, "Failed to buffer the request body: length limit exceeded"};
}

Rejection body_unreadable(std::string_view cause) {
  return Rejection{400, "Failed to buffer the request body: " + std::string(cause)};
}

Decoded<AuthorizeRequest> decode_authorize_request(std::string_view body) {
  AuthorizeRequest out;
  const std::array<sj::Field, 8> fields{{
      {"request_id", false, [&](sj::Reader& r) { return r.read_optional_string(out.request_id); }},
      {"correlation_id", false,
       [&](sj::Reader& r) { return r.read_optional_string(out.correlation_id); }},
      {"subject", false, [&](sj::Reader& r) { return r.read_optional_string(out.subject); }},
      {"session_key", false,
       [&](sj::Reader& r) { return r.read_optional_string(out.session_key); }},
      {"action_type", true, [&](sj::Reader& r) { return r.read_string(out.action_type); }},
      {"tool_name", true, [&](sj::Reader& r) { return r.read_string(out.tool_name); }},
      {"params", true, [&](sj::Reader& r) { return r.read_any(out.params); }},
      {"description", false,
       [&](sj::Reader& r) { return r.read_optional_string(out.description); }},
  }};
  // On any decode error the partly filled out is discarded and the mapped rejection is returned
  // instead.
  if (auto err = sj::decode_record(body, "AuthorizeRequest", fields)) return body_rejection(*err);
  return out;
}

Decoded<DecideRequest> decode_decide_request(std::string_view body) {
  DecideRequest out;
  const std::array<sj::Field, 3> fields{{
      {"decision", true, [&](sj::Reader& r) { return r.read_string(out.decision); }},
      {"scope", true, [&](sj::Reader& r) { return r.read_string(out.scope); }},
      {"ttl_secs", false, [&](sj::Reader& r) { return r.read_optional_u64(out.ttl_secs); }},
  }};
  if (auto err = sj::decode_record(body, "DecideRequest", fields)) return body_rejection(*err);
  return out;
}

Decoded<WaitQuery> decode_wait_query(std::string_view query) {
  WaitQuery out;
  bool seen = false;
  // Names other than timeout_secs are ignored, and a repeated timeout_secs is rejected instead of
  // letting the last one win.
  for (const auto& [name, value] : query_pairs(query)) {
    if (name != "timeout_secs") continue;
    if (seen) return query_rejection("duplicate field `timeout_secs`");
    seen = true;
    auto parsed = parse_u64_text(value);
    if (auto* message = std::get_if<std::string>(&parsed)) return query_rejection(*message);
    // Without the parameter, timeout_secs keeps the value WaitQuery is constructed with.
    out.timeout_secs = std::get<std::uint64_t>(parsed);
  }
  return out;
}

}  // namespace velmoran::service
