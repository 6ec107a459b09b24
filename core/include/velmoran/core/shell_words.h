// Reading a command line the way a POSIX shell splits it, for inspection: no expansion of
// variables or substitutions, nothing run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmoran::core {

struct ShellReading {
  // Simple commands in order, each its words with quotes and escapes removed and brace
  // alternatives expanded. `&& || ; | & ( ) < >`, backquotes and newlines end a command.
  std::vector<std::vector<std::string>> commands;
  // Texts of command substitutions inside double quotes ("$(...)", "`...`"), to be read in
  // turn; unquoted ones are already split into `commands`.
  std::vector<std::string> nested;

  bool operator==(const ShellReading&) const = default;
};

// How `$'...'` is read: bash takes it as a quote with C escapes; a POSIX sh (dash) takes it
// as a "$" followed by a plain single-quoted string, so the two may end the quote at
// different places.
enum class ShellDialect { Bash, Posix };

// An unquoted word that begins with "#" starts a comment up to the end of the line.
ShellReading read_shell_words(std::string_view text, ShellDialect dialect = ShellDialect::Bash);

// Brace expansion of one word as a shell does it ("{a,b}" alternatives, "{1..3}" and "{a..c}"
// sequences). Past `max_words` results the rest is not expanded: the word comes back with
// its remaining braces, to be judged as a glob.
std::vector<std::string> expand_braces(std::string_view word, std::size_t max_words = 256);

}  // namespace velmoran::core
