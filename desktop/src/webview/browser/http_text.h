// The small text parts of an HTTP request the browser backend reads: the path, one query
// parameter, one cookie.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell::browser {

// The target without its query.
std::string_view path_of(std::string_view target);

// The raw (not decoded) value of `name` in the target's query; empty when it has no "=".
std::optional<std::string> query_param(std::string_view target, std::string_view name);

// "%XX" sequences decoded; nullopt for a malformed one or a decoded NUL.
std::optional<std::string> percent_decoded(std::string_view text);

// The value of the cookie `name` in a Cookie header.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name);

}  // namespace shell::browser
