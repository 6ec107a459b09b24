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

// Where a command runs and what lies around it, for the checks that place words as paths.
struct ExecPlaces {
  // The folder a command without "cwd" runs in, and that a relative "cwd" starts from
  // (normal form; empty when unknown).
  std::string workspace;
  // Folders holding the immutable files (the agent's home), guarded when `protections` is on.
  std::vector<std::string> guarded;
};

// As above, and every word is also placed as a path in each folder the command may run in
// (its cwd and every `cd` target): a protected folder named relative to it, a recursive tool
// over a protected folder or an ancestor of one, and another name (hard link) of a protected
// file are refused. Texts are read as bash and as POSIX sh read them; either finding counts.
std::optional<std::string> check_exec_command(const common::Json& params, const ServiceFiles& own,
                                              bool protections, const ExecPlaces& places);

}  // namespace velmoran::core
