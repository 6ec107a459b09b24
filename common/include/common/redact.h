#pragma once

#include <string>
#include <string_view>

namespace common {

// The text with secrets replaced by "[REDACTED]": Bearer values, values of options, JSON
// members and variables whose names speak of tokens, keys, secrets or passwords
// ("--token=x", "--api-key x", "\"token\": \"x\"", "OPENAI_API_KEY=x"), and values shaped like
// well-known API keys. For log lines and output shown to the user; over-redaction is fine.
std::string redact_secrets(std::string_view text);

// A URL as logs show it: its origin only ("https://host:8443"), the scheme and host in lower
// case, without user part, path, query or fragment (they may carry a state, a code or a
// password); "mailto:" for a URL without an authority; "(not a web address)" for other text.
std::string url_for_log(std::string_view url);

}  // namespace common
