#include <algorithm>

#include "velmoran/core/audit.h"
#include "velmoran/core/text_forms.h"

namespace velmoran::core {

namespace {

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
    if (close != std::string_view::npos) return close + 1;
  }
  std::size_t end = pos;
  while (end < text.size() && !is_space(text[end]) && text[end] != '"' && text[end] != '\'' &&
         text[end] != '&') {
    ++end;
  }
  return end;
}

}  // namespace

const std::array<std::string_view, 15>& redaction_words() {
  return kWords;
}

Json redact_json(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items()) {
      out[key] = key_is_secret(key) ? Json(std::string(kRedacted)) : redact_json(member);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(redact_json(element));
    return out;
  }
  return value;
}

std::string redact_command_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_key_char(text[i]) || (i > 0 && is_key_char(text[i - 1]))) {
      out += text[i++];
      continue;
    }
    // A key starts here: [-]*[key chars]
    std::size_t key_end = i;
    while (key_end < text.size() && is_key_char(text[key_end])) ++key_end;
    std::string_view word = text.substr(i, key_end - i);
    std::string_view key = word.substr(std::min(word.find_first_not_of('-'), word.size()));
    out.append(word);
    i = key_end;
    if (key.empty() || !key_is_secret(key)) continue;
    if (i < text.size() && text[i] == '=') {
      // key=value / --key=value
      out += '=';
      std::size_t end = value_end(text, i + 1);
      if (end > i + 1) out += kRedacted;
      i = end;
    } else if (word.size() > key.size() && i < text.size() && is_space(text[i])) {
      // --key value
      std::size_t v = i;
      while (v < text.size() && is_space(text[v])) ++v;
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
