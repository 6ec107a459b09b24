/*
 * Removes secrets from audit command text and request JSON and bounds their size before storage.
 * Command text is scanned for whole words made of letters, digits, '_', '-' and '.'. When a word's
 * lowercase form contains a listed word, its value after '=', or after white space for a dashed
 * option, becomes "[REDACTED]". stored_value walks JSON, replacing members under secret keys and
 * passing every string through the same text redaction and bound. stored_request_form swaps a
 * request whose compact form is still too long for a summary.
 */
#include <algorithm>
#include <string>

#include "velmoran/core/audit.h"
#include "velmoran/core/text_forms.h"

namespace velmoran::core {

namespace {

// Matched as substrings of the lowercased key, so "monkey" and "author" count as secret too.
constexpr std::array<std::string_view, 15> kWords = {
    "key",        "secret",       "token",         "password",    "passwd",
    "credential", "api_key",      "apikey",        "auth",        "authorization",
    "bearer",     "access_token", "refresh_token", "private_key", "signing_key"};

constexpr std::string_view kRedacted = "[REDACTED]";

bool key_is_secret(std::string_view key) {
  const std::string lower = to_lower(key);
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// End of a value that starts at `pos`: a quoted run, or up to white space, a quote or '&'.
std::size_t value_end(std::string_view text, std::size_t pos) {
  if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) {
    auto close = text.find(text[pos], pos + 1);
    // The value runs through the matching closing quote, which is kept inside the redacted span.
    if (close != std::string_view::npos) return close + 1;
  }
  std::size_t end = pos;
  while (end < text.size() && !is_space(text[end]) && text[end] != '"' && text[end] != '\'' &&
         text[end] != '&') {
    ++end;
  }
  return end;
}

// Longest prefix of at most `limit` bytes that does not split a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Secrets by key at any depth, and inside every text; each text bounded.
Json stored_value(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items()) {
      // A secret key replaces the whole member, even an object or array.
      out[key] = key_is_secret(key) ? Json(std::string(kRedacted)) : stored_value(member);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(stored_value(element));
    return out;
  }
  if (value.is_string()) return stored_text_form(value.get_ref<const std::string&>());
  return value;
}

}  // namespace

std::string bounded_text(std::string_view text) {
  if (text.size() <= kStoredTextLimit) return std::string(text);
  std::string out(utf8_prefix(text, kStoredTextLimit));
  // The marker is appended after the limit, so the result can exceed kStoredTextLimit by the
  // marker's length.
  out += "\u2026[truncated, " + std::to_string(text.size()) + " bytes]";
  return out;
}

std::string stored_text_form(std::string_view text) {
  return bounded_text(redact_command_text(text));
}

Json stored_request_form(const Json& request) {
  Json out = stored_value(request);
  std::string text = common::to_compact(out);
  if (text.size() <= kStoredRequestLimit) return out;
  // The summary keeps the byte count of the redacted compact form, not of the original request.
  return Json{{"truncated", true},
              {"bytes", text.size()},
              // Escaping can grow a text sixfold; half a text keeps the whole under its limit.
              {"preview", std::string(utf8_prefix(text, kStoredTextLimit / 2))}};
}

const std::array<std::string_view, 15>& redaction_words() {
  return kWords;
}

std::string redact_command_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // A key can start only where the previous byte is not a key character, so matching covers
    // whole words, never their middles.
    if (!is_key_char(text[i]) || (i > 0 && is_key_char(text[i - 1]))) {
      out += text[i++];
      continue;
    }
    // A key starts here: [-]*[key chars]
    std::size_t key_end = i;
    while (key_end < text.size() && is_key_char(text[key_end])) ++key_end;
    std::string_view word = text.substr(i, key_end - i);
    // Leading dashes are stripped for matching. "--token abc" gives word "--token" and key
    // "token", so word.size() > key.size() enables the space-separated form, yielding "--token
    // [REDACTED]". A bare "token abc" is left alone.
    std::string_view key = word.substr(std::min(word.find_first_not_of('-'), word.size()));
    out.append(word);
    i = key_end;
    // An all-dash word has an empty key and is copied unchanged.
    if (key.empty() || !key_is_secret(key)) continue;
    if (i < text.size() && text[i] == '=') {
      // key=value / --key=value
      out += '=';
      std::size_t end = value_end(text, i + 1);
      // "key=" with nothing after it keeps the '=' and gets no marker.
      if (end > i + 1) out += kRedacted;
      i = end;
    } else if (word.size() > key.size() && i < text.size() && is_space(text[i])) {
      // --key value
      std::size_t v = i;
      while (v < text.size() && is_space(text[v])) ++v;
      // A following word that starts with '-' is taken as the next option, not as this one's
      // value.
      if (v < text.size() && text[v] != '-') {
        std::size_t end = value_end(text, v);
        if (end > v) {
          out.append(text.substr(i, v - i));
          out += kRedacted;
          i = end;
        }
      }
    }
  }
  return out;
}

}  // namespace velmoran::core
