// Refusal of exec commands that could reach the immutable files by routes the path checks
// cannot see (encoded shells, escapes, variables, wildcards, links, copies).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace velmoran::core {

// "command"/"cmd"/"program"/"executable"/"script" text, else the text elements of "argv"
// joined with a space.
std::optional<std::string> exec_command_text(const common::Json& params);
std::vector<std::string_view> command_tokens(std::string_view command);
bool wildcard_matches_protected_name(std::string_view name);

struct ServiceFiles;

// A finding is the rationale of a deny; nullopt means nothing found. The substring and token
// tests on the first command text only.
std::optional<std::string> check_exec_command(const common::Json& params);
// Every command-bearing key ("command", "cmd", "script", "argv", "args" ...), each read as a
// shell reads it (quotes, escapes, operators, braces), inline interpreter code included, and
// "cwd". The service's own files count in every mode; the immutable files only when
// `protections` is on (every mode but Full Dravimor).
std::optional<std::string> check_exec_command(const common::Json& params, const ServiceFiles& own,
                                              bool protections);

}  // namespace velmoran::core
