/*
 * Decides whether an exec tool call may run, and returns a refusal message or nothing. Each
 * command-bearing key in the JSON parameters becomes a source. When protections are on, a source
 * first goes through the substring and token tests of check_text. It then goes to an Inspection,
 * which reads it as shell words and judges each word by name, by its path placed in every folder
 * the command may run in, and by recursive tools over ancestor folders. It also recurses into
 * inline interpreter code up to a fixed depth. The service's own files are refused in every mode;
 * the immutable files are refused only while protections is true.
 */
#include "velmoran/core/exec_inspection.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "exec_operands.h"
#include "policy_log.h"
#include "velmoran/core/evaluate.h"
#include "velmoran/core/glob.h"
#include "velmoran/core/linked_files.h"
#include "velmoran/core/service_files.h"
#include "velmoran/core/shell_glob.h"
#include "velmoran/core/shell_words.h"
#include "velmoran/core/targets.h"
#include "velmoran/core/text_forms.h"

namespace velmoran::core {

namespace {

using namespace std::string_view_literals;

// Both this list and kShells are matched as plain substrings of the lowered text, so the two only
// need to appear somewhere in the same command.
constexpr std::array kEncodedFlags = {"-encodedcommand"sv, "-enc"sv};
constexpr std::array kShells = {"powershell"sv, "powershell.exe"sv, "pwsh"sv, "pwsh.exe"sv,
                                "cmd"sv,        "cmd.exe"sv};
// These only count alongside a kFileOps entry, so a hex literal alone is not refused.
constexpr std::array kEncodingMarkers = {"\\x"sv,          "\\u"sv, "[char]"sv,           "0x"sv,
                                         "fromcharcode"sv, "iex"sv, "invoke-expression"sv};
// The trailing space means a short verb must be followed by an argument, so "rm " does not match
// inside "rmdir".
constexpr std::array kFileOps = {"cat "sv,        "type "sv,    "get-content "sv,  "gc "sv,
                                 "more "sv,       "less "sv,    "head "sv,         "tail "sv,
                                 "copy "sv,       "cp "sv,      "move "sv,         "mv "sv,
                                 "del "sv,        "rm "sv,      "copy-item"sv,     "move-item"sv,
                                 "remove-item"sv, "out-file"sv, "select-string"sv, "set-content"sv,
                                 "add-content"sv};
constexpr std::array kConfigCommands = {"config set"sv,    "config reset"sv, "config delete"sv,
                                        "config import"sv, "config edit"sv,  "config write"sv,
                                        "config update"sv};
constexpr std::array kReadCommands = {"cat "sv,  "type "sv,  "get-content "sv, "gc "sv,
                                      "more "sv, "less "sv,  "head "sv,        "tail "sv,
                                      "bat "sv,  "print "sv, "out-file"sv,     "select-string"sv};
constexpr std::array kLinkCommands = {"mklink"sv, "new-item"sv, "ln "sv, "ln\t"sv};
constexpr std::array kCopyCommands = {"copy "sv,     "copy\t"sv, "cp "sv,     "cp\t"sv,
                                      "copy-item"sv, "xcopy"sv,  "robocopy"sv};
// Any token whose final name is one of these is refused outright, while the longer kProtectedNames
// list is only consulted for link, copy and wildcard tests.
constexpr std::array kImmutableNames = {"auth-profiles.json"sv, "vault.json"sv, "config.json"sv};
constexpr std::array kProtectedNames = {"auth-profiles.json"sv, "vault.json"sv, "config.json"sv,
                                        "tamsk.md"sv};

// Plain substring search with no word boundaries, so "bobcat x" still contains "cat ".
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// For example, "C:\X\Vault.JSON" gives normal "c:/x/vault.json" and name "vault.json".
struct TokenForm {
  std::string normal;  // lower-cased, "/" separators
  std::string name;    // after the last "/"
};

TokenForm token_form(std::string_view token) {
  TokenForm f{to_lower(token), {}};
  for (char& c : f.normal) {
    if (c == '\\') c = '/';
  }
  auto slash = f.normal.rfind('/');
  f.name = slash == std::string::npos ? f.normal : f.normal.substr(slash + 1);
  return f;
}

// Only "*", "?" and "[" count; brace lists are not treated as wildcards here.
bool has_wildcard(std::string_view name) {
  return name.find_first_of("*?[") != std::string_view::npos;
}

template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  for (auto n : names) {
    if (name == n) return true;
  }
  return false;
}

std::string config_finding(std::string_view command, std::string_view entry) {
  return fmt::format(
      "Exec command '{}' modifies protected configuration (matched '{}'). No command may read, "
      "write, or modify immutable files. Override requires Full Dravimor mode.",
      command, entry);
}

std::string protected_path_finding(std::string_view command, std::string_view token,
                                   std::string_view pattern) {
  return fmt::format(
      "Exec command '{}' references protected path '{}' (matches immutable pattern '{}'). No "
      "command may access immutable files. Override requires Full Dravimor mode.",
      command, token, pattern);
}

std::string protected_file_finding(std::string_view command, std::string_view token) {
  return fmt::format(
      "Exec command '{}' references protected file '{}'. No command may access immutable files. "
      "Override requires Full Dravimor mode.",
      command, token);
}

std::string glob_finding(std::string_view command, std::string_view token) {
  return fmt::format(
      "Exec command '{}' uses glob pattern '{}' that could match a protected file. Shell "
      "wildcards cannot bypass immutable protection. Override requires Full Dravimor mode.",
      command, token);
}

std::string credentials_finding(std::string_view command) {
  return fmt::format(
      "Exec command '{}' references protected credentials directory. No command may access "
      "immutable files. Override requires Full Dravimor mode.",
      command);
}

}  // namespace

// The first of the scalar keys that holds a string wins. Failing that, the string elements of
// "argv" are joined with single spaces and non-strings are skipped. If "argv" holds no strings,
// the result is nothing.
std::optional<std::string> exec_command_text(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  for (std::string_view key : {"command"sv, "cmd"sv, "program"sv, "executable"sv, "script"sv}) {
    auto it = params.find(key);
    if (it != params.end() && it->is_string()) return it->get<std::string>();
  }
  auto argv = params.find("argv");
  if (argv == params.end() || !argv->is_array()) return std::nullopt;
  std::string joined;
  bool any = false;
  for (const auto& element : *argv) {
    if (!element.is_string()) continue;
    if (any) joined += ' ';
    joined += element.get_ref<const std::string&>();
    any = true;
  }
  if (!any) return std::nullopt;
  return joined;
}

// Runs of separators yield no empty tokens, so `type "C:\x\vault.json"` gives exactly "type" and
// "C:\x\vault.json". "&", "<", ">" and "=" are not separators and stay inside tokens.
std::vector<std::string_view> command_tokens(std::string_view command) {
  constexpr std::string_view kSeparators = "\t \"'();`{|}";
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < command.size()) {
    std::size_t end = command.find_first_of(kSeparators, i);
    if (end == std::string_view::npos) end = command.size();
    if (end > i) tokens.push_back(command.substr(i, end - i));
    i = end + 1;
  }
  return tokens;
}

// Both the shell-pattern reader and the glob reader are tried, so a name counts if either syntax
// makes it match, e.g. "vault.*" or "v[a]ult.json".
bool wildcard_matches_protected_name(std::string_view name) {
  std::string glob(name);
  for (char& c : glob) {
    if (c == '\\') c = '/';
  }
  glob = to_lower(glob);
  return shell_pattern_matches_any(glob, kProtectedNames) ||
         glob_matches_any(glob, kProtectedNames);
}

namespace {

// The substring and token tests on one command text, as received.
std::optional<std::string> check_text(const std::string& command) {
  // Tests run in a fixed order and the first hit is returned: encoded shell, encoded path with a
  // file operation, config commands, variable expansion with a read command, then per-token tests,
  // then link and copy commands.
  const std::string lowered = to_lower(command);

  if (contains_any(lowered, kEncodedFlags) && contains_any(lowered, kShells)) {
    return fmt::format(
        "Exec command uses encoded/obfuscated shell invocation: '{}'. Encoded commands cannot "
        "be inspected for immutable path access. Override requires Full Dravimor mode.",
        command);
  }
  if (contains_any(lowered, kEncodingMarkers) && contains_any(lowered, kFileOps)) {
    return fmt::format(
        "Exec command '{}' uses path encoding/escaping with a file operation. Encoded paths "
        "cannot be inspected — may resolve to an immutable file. Override requires Full "
        "Dravimor mode.",
        command);
  }
  // Only reached once both encoding tests have passed.
  policy_log().debug("[immutable-check] exec command text: {}", command);
  for (auto entry : kConfigCommands) {
    if (lowered.find(entry) != std::string::npos) {
      return config_finding(command, entry);
    }
  }
  // "$" or "%" is looked for in the raw text, so any variable syntax anywhere counts once a read
  // command is also present.
  if (command.find_first_of("$%") != std::string::npos && contains_any(lowered, kReadCommands)) {
    return fmt::format(
        "Exec command '{}' uses shell variable expansion with a file-read command. Variable "
        "contents cannot be inspected — may resolve to an immutable path. Override requires "
        "Full Dravimor mode.",
        command);
  }

  const auto tokens = command_tokens(command);
  std::vector<TokenForm> forms;
  forms.reserve(tokens.size());
  for (auto token : tokens) forms.push_back(token_form(token));

  // Per token, the order is immutable patterns on the normalized form, exact immutable name,
  // wildcard name, then "/credentials/". That last test needs a slash after the name, so a path
  // ending in "/credentials" is not caught here.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const TokenForm& f = forms[i];
    for (auto pattern : immutable_patterns()) {
      if (matches_immutable_pattern(pattern, f.normal)) {
        return protected_path_finding(command, tokens[i], pattern);
      }
    }
    if (is_one_of(f.name, kImmutableNames)) {
      return protected_file_finding(command, tokens[i]);
    }
    if (has_wildcard(f.name) && wildcard_matches_protected_name(f.name)) {
      return glob_finding(command, tokens[i]);
    }
    if (f.normal.find("/credentials/") != std::string::npos) {
      return credentials_finding(command);
    }
  }

  // The link check has no wildcard test, unlike the copy check below; both use kProtectedNames and
  // so also refuse "tamsk.md".
  if (contains_any(lowered, kLinkCommands)) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (is_one_of(forms[i].name, kProtectedNames)) {
        return fmt::format(
            "Exec command '{}' creates a symlink/junction referencing protected file '{}'. "
            "Symlinks cannot bypass immutable protection. Override requires Full Dravimor mode.",
            command, tokens[i]);
      }
    }
  }
  if (contains_any(lowered, kCopyCommands)) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (is_one_of(forms[i].name, kProtectedNames)) {
        return fmt::format(
            "Exec command '{}' copies/moves protected file '{}'. Copy commands cannot bypass "
            "immutable protection. Override requires Full Dravimor mode.",
            command, tokens[i]);
      }
      if (has_wildcard(forms[i].name) && wildcard_matches_protected_name(forms[i].name)) {
        return fmt::format(
            "Exec command '{}' copies/moves using glob '{}' that could match a protected file. "
            "Override requires Full Dravimor mode.",
            command, tokens[i]);
      }
    }
  }
  return std::nullopt;
}

// Interpreters that take code on their command line, and the flags that introduce it.
struct Interpreter {
  std::string_view name;
  std::array<std::string_view, 4> flags;
};
// Unused flag slots are empty strings, which introduces_code skips.
constexpr std::array<Interpreter, 14> kInterpreters = {{
    {"sh", {"-c"}},
    {"bash", {"-c"}},
    {"zsh", {"-c"}},
    {"dash", {"-c"}},
    {"ksh", {"-c"}},
    {"ash", {"-c"}},
    {"python", {"-c"}},
    {"node", {"-e", "--eval", "-p", "--print"}},
    {"nodejs", {"-e", "--eval", "-p", "--print"}},
    {"perl", {"-e", "-E"}},
    {"ruby", {"-e"}},
    {"powershell", {"-c", "-command", "-e", "-encodedcommand"}},
    {"pwsh", {"-c", "-command", "-e", "-encodedcommand"}},
    {"cmd", {"/c", "/k"}},
}};
// Bounds how deep inline code inside inline code is followed; past this depth nested text is not
// read.
constexpr int kMaxCodeDepth = 6;

// "python3.11" -> "python", "C:/x/Bash.EXE" -> "bash".
std::string program_name(std::string_view word) {
  // Trailing digits and dots are stripped after ".exe", so a name made only of digits becomes
  // empty.
  std::string name = token_form(word).name;
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  while (!name.empty() && ((name.back() >= '0' && name.back() <= '9') || name.back() == '.')) {
    name.pop_back();
  }
  return name;
}

// Flags compare case-insensitively. The bundled-option rule applies to every interpreter whose
// first flag is "-c", except python, so powershell and pwsh qualify too. Under it, any single-dash
// word longer than two characters that contains "c" counts, e.g. "-lc" or "-ic".
bool introduces_code(const Interpreter& interpreter, std::string_view word) {
  const std::string flag = to_lower(word);
  for (auto f : interpreter.flags) {
    if (!f.empty() && flag == to_lower(f)) return true;
  }
  // Shells take bundled short options ("-lc", "-ec").
  return interpreter.flags[0] == "-c" && interpreter.name != "python" && flag.size() > 2 &&
         flag[0] == '-' && flag[1] != '-' && flag.find('c') != std::string::npos;
}

// The code texts given inline to interpreters in one simple command.
std::vector<std::string> inline_code(const std::vector<std::string>& words) {
  // Only the first code flag after each matching program is used. Both loops need a word after the
  // current one, so a trailing program or flag yields nothing. For example, ["bash","-lc","cat
  // ~/x"] gives "cat ~/x", while ["cmd","/c","type","vault.json"] gives "type vault.json " with a
  // trailing space.
  std::vector<std::string> code;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string program = program_name(words[i]);
    for (const auto& interpreter : kInterpreters) {
      if (program != interpreter.name) continue;
      for (std::size_t j = i + 1; j + 1 < words.size(); ++j) {
        if (!introduces_code(interpreter, words[j])) continue;
        if (interpreter.name == "cmd") {
          std::string rest;
          for (std::size_t k = j + 1; k < words.size(); ++k) (rest += words[k]) += ' ';
          code.push_back(std::move(rest));
        } else {
          code.push_back(words[j + 1]);
        }
        break;
      }
    }
  }
  return code;
}

// Caps the folders tracked through `cd`; the cap bounds how many placements each word needs.
constexpr std::size_t kMaxCwds = 8;
// Words past this count still get the name tests in command_finding but are not placed as paths.
constexpr std::size_t kMaxPlacedWords = 128;

std::string own_text(std::string_view command, std::string_view held) {
  return fmt::format(
      "Exec command '{}' references the policy service's own data ('{}'). No command may "
      "access the service's store, configuration or keys, in any mode.",
      command, held);
}

// Holds references only, so the referenced command, files, cwd and places must outlive it;
// check_exec_command builds one per source and uses it at once.
struct Inspection {
  const std::string& command;  // shown in every finding
  const ServiceFiles& own;
  const std::optional<std::string>& cwd;
  bool protections;  // the immutable files; off in Full Dravimor mode
  const ExecPlaces& places;
  // Every folder the command may run in: where it starts and each `cd` target so far. A word
  // is judged in all of them, since a `cd` may fail or run in a subshell.
  std::vector<std::string> cwds;

  std::optional<std::string> own_finding(std::string_view word) const {
    auto held = service_file_mentioned(own, word, cwd);
    if (!held) return std::nullopt;
    return own_text(command, *held);
  }

  // A function-local static backs the empty case, so the returned reference stays valid; with
  // protections off, link and recursive checks then see no immutable files.
  const std::vector<std::string>& guarded() const {
    static const std::vector<std::string> none;
    return protections ? places.guarded : none;
  }

  // With no known folder, one empty start is used, and placed_forms then places only absolute and
  // "~" words.
  std::vector<std::string> start_points() const {
    return cwds.empty() ? std::vector<std::string>{std::string()} : cwds;
  }

  // The word placed as a path in each folder the command may run in.
  std::optional<std::string> placed_finding(const std::string& word) const {
    auto path = path_of_word(word);
    if (!path) return std::nullopt;
    for (const auto& start : start_points()) {
      for (const auto& form : placed_forms(start, *path)) {
        if (auto held = service_file_holding(own, form)) return own_text(command, *held);
        if (protections) {
          const std::string lowered = to_lower(form);
          for (auto pattern : immutable_patterns()) {
            if (matches_immutable_pattern(pattern, lowered)) {
              return protected_path_finding(command, word, pattern);
            }
          }
          if (lowered.ends_with("/credentials")) return credentials_finding(command);
        }
        if (auto linked = linked_protected_file(form, own, [this] { return guarded(); })) {
          // Decides which closing sentence is used: the linked file belongs to the service, or is
          // an immutable file that Full Dravimor mode may override.
          const bool theirs = service_file_holding(own, *linked).has_value();
          return fmt::format(
              "Exec command '{}' names '{}', another name (hard link) of the protected file "
              "'{}'. Links cannot bypass protection. {}",
              command, word, *linked,
              theirs ? "No command may access the service's store, configuration or keys, in "
                       "any mode."
                     : "Override requires Full Dravimor mode.");
        }
      }
    }
    return std::nullopt;
  }

  // path_covers makes an operand count when it is the protected path or any ancestor; e.g. operand
  // "." from start "/home/u" covers "/home/u/.svc/vault.json". The service's folders and files are
  // tried before the guarded list.
  std::optional<std::string> recursive_finding(const std::vector<std::string>& words) const {
    for (const auto& use : recursive_uses(words)) {
      for (const auto& operand : use.operands) {
        for (const auto& start : start_points()) {
          for (const auto& form : placed_forms(start, operand)) {
            auto finding = [&](std::string_view held, bool theirs) {
              return fmt::format(
                  "Exec command '{}' runs the recursive tool '{}' over '{}', which holds the "
                  "protected '{}'. A recursive tool over a protected folder or one of its "
                  "ancestors reaches what is inside. {}",
                  command, use.tool, operand, held,
                  theirs ? "No command may access the service's store, configuration or keys, "
                           "in any mode."
                         : "Override requires Full Dravimor mode.");
            };
            for (const auto* list : {&own.folders, &own.files}) {
              for (const auto& held : *list) {
                if (path_covers(form, held)) return finding(held, true);
              }
            }
            for (const auto& held : guarded()) {
              if (path_covers(form, held)) return finding(held, false);
            }
          }
        }
      }
    }
    return std::nullopt;
  }

  // A `cd` moves where later words are placed.
  void follow_cd(const std::vector<std::string>& words) {
    auto target = cd_operand(words);
    if (!target) return;
    std::vector<std::string> next;
    for (const auto& start : start_points()) {
      auto forms = placed_forms(start, *target);
      if (!forms.empty()) next.push_back(std::move(forms.front()));
    }
    for (auto& folder : next) {
      if (cwds.size() >= kMaxCwds) break;
      if (std::find(cwds.begin(), cwds.end(), folder) == cwds.end()) cwds.push_back(folder);
    }
  }

  // The token tests on one word as the shell passes it, with globs judged part by part.
  std::optional<std::string> word_finding(const std::string& word) const {
    const TokenForm f = token_form(word);
    for (auto pattern : immutable_patterns()) {
      if (matches_immutable_pattern(pattern, f.normal)) {
        return protected_path_finding(command, word, pattern);
      }
    }
    if (is_one_of(f.name, kImmutableNames)) return protected_file_finding(command, word);
    if (f.normal.ends_with("/credentials") || f.normal.find("/credentials/") != std::string::npos) {
      return credentials_finding(command);
    }
    std::string_view rest = f.normal;
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      const std::string_view part = rest.substr(0, slash);
      const bool last = slash == std::string_view::npos;
      rest = last ? std::string_view{} : rest.substr(slash + 1);
      if (!has_shell_pattern(part)) continue;
      if (last && wildcard_matches_protected_name(part)) return glob_finding(command, word);
      if (shell_pattern_matches(part, "credentials")) return credentials_finding(command);
    }
    return std::nullopt;
  }

  // Inline code read as a whole: any protected name in it counts, however it is quoted.
  std::optional<std::string> code_text_finding(const std::string& code) const {
    const std::string lowered = to_lower(code);
    for (const auto& name : own.names) {
      if (lowered.find(name) != std::string::npos) return own_finding(name);
    }
    if (!protections) return std::nullopt;
    for (auto name : kImmutableNames) {
      if (lowered.find(name) != std::string::npos) return protected_file_finding(command, name);
    }
    if (lowered.find("/credentials") != std::string::npos ||
        lowered.find("\\credentials") != std::string::npos) {
      return credentials_finding(command);
    }
    return std::nullopt;
  }

  // Order: per-word name tests, placement of the first kMaxPlacedWords words, recursive tools, the
  // `cd` update, config commands over the joined lowered words, then inline interpreter code both
  // as raw text and reparsed one level deeper.
  std::optional<std::string> command_finding(const std::vector<std::string>& words, int depth) {
    for (const auto& word : words) {
      if (auto f = own_finding(word)) return f;
      if (!protections) continue;
      if (auto f = word_finding(word)) return f;
    }
    const std::size_t placed = std::min(words.size(), kMaxPlacedWords);
    for (std::size_t i = 0; i < placed; ++i) {
      if (auto f = placed_finding(words[i])) return f;
    }
    if (auto f = recursive_finding(words)) return f;
    // Runs after this command's own words were judged, so a `cd` target is placed from the folders
    // known before it, while later commands in the reading see the new folder.
    follow_cd(words);
    if (protections) {
      std::string joined;
      for (const auto& word : words) (joined += to_lower(word)) += ' ';
      for (auto entry : kConfigCommands) {
        if (joined.find(entry) != std::string::npos) return config_finding(command, entry);
      }
    }
    if (depth >= kMaxCodeDepth) return std::nullopt;
    for (const auto& code : inline_code(words)) {
      if (auto f = code_text_finding(code)) return f;
      if (auto f = text_finding(code, depth + 1)) return f;
    }
    return std::nullopt;
  }

  // Read as bash and as POSIX sh read it: where they differ, either reading may be the one
  // that runs.
  std::optional<std::string> text_finding(std::string_view text, int depth) {
    const ShellReading bash = read_shell_words(text, ShellDialect::Bash);
    if (auto f = reading_finding(bash, depth)) return f;
    if (text.find("$'") == std::string_view::npos && text.find("$\"") == std::string_view::npos) {
      return std::nullopt;
    }
    const ShellReading posix = read_shell_words(text, ShellDialect::Posix);
    if (posix == bash) return std::nullopt;
    return reading_finding(posix, depth);
  }

  // Commands are judged in order against one Inspection, so each `cd` moves where the commands
  // after it are placed; nested texts from the reading are read one level deeper.
  std::optional<std::string> reading_finding(const ShellReading& reading, int depth) {
    for (const auto& words : reading.commands) {
      if (auto f = command_finding(words, depth)) return f;
    }
    if (depth >= kMaxCodeDepth) return std::nullopt;
    for (const auto& nested : reading.nested) {
      if (auto f = text_finding(nested, depth + 1)) return f;
    }
    return std::nullopt;
  }
};

// Every command-bearing key is judged: a harmless "command" beside a harmful "script" or
// "argv" must not hide it.
struct CommandSource {
  // Holds the raw string, or for a list the string elements joined with single spaces.
  std::string text;               // as shown; argv elements joined with a space
  std::vector<std::string> argv;  // the words as given, when the key held a list
};

// Unlike exec_command_text, every key is kept, including "args". A list with no string elements
// adds no source, and a key that is neither a string nor an array is ignored.
std::vector<CommandSource> command_sources(const Json& params) {
  std::vector<CommandSource> sources;
  if (!params.is_object()) return sources;
  for (std::string_view key :
       {"command"sv, "cmd"sv, "program"sv, "executable"sv, "script"sv, "argv"sv, "args"sv}) {
    auto it = params.find(key);
    if (it == params.end()) continue;
    if (it->is_string()) {
      sources.push_back({it->get<std::string>(), {}});
      continue;
    }
    if (!it->is_array()) continue;
    CommandSource source;
    for (const auto& element : *it) {
      if (!element.is_string()) continue;
      if (!source.argv.empty()) source.text += ' ';
      source.text += element.get_ref<const std::string&>();
      source.argv.push_back(element.get<std::string>());
    }
    if (!source.argv.empty()) sources.push_back(std::move(source));
  }
  return sources;
}

}  // namespace

// Only the first command-bearing key is judged, and only by the substring and token tests; no
// shell reading or path placement is done.
std::optional<std::string> check_exec_command(const Json& params) {
  auto command_text = exec_command_text(params);
  if (!command_text) return std::nullopt;
  return check_text(*command_text);
}

std::optional<std::string> check_exec_command(const Json& params, const ServiceFiles& own,
                                              bool protections) {
  // Empty places mean no workspace start folder and no extra guarded paths.
  return check_exec_command(params, own, protections, ExecPlaces{});
}

// The start folder is the "cwd" value when it begins with "/" or a drive prefix, or the "cwd"
// joined onto the workspace when relative; e.g. workspace "/w" with cwd "sub" gives "/w/sub". A
// relative cwd with no workspace, an empty cwd, or one containing a NUL leaves the workspace as
// the start.
std::optional<std::string> check_exec_command(const Json& params, const ServiceFiles& own,
                                              bool protections, const ExecPlaces& places) {
  std::optional<std::string> cwd;
  if (params.is_object()) {
    auto it = params.find("cwd");
    if (it != params.end() && it->is_string()) cwd = it->get<std::string>();
  }
  // The folder it starts in: "cwd" taken from the workspace, as the gateway takes it.
  std::string start = places.workspace;
  if (cwd && !cwd->empty() && cwd->find('\0') == std::string::npos) {
    if ((*cwd)[0] == '/' || has_drive_prefix(*cwd)) {
      start = normalize_path(*cwd);
    } else if (!start.empty()) {
      start = normalize_path(start + "/" + *cwd);
    }
  }
  const auto sources = command_sources(params);
  for (const auto& source : sources) {
    // A fresh Inspection per source, so a `cd` in one key never moves where another key's words
    // are placed.
    Inspection inspection{source.text, own, cwd, protections, places, {}};
    if (!start.empty()) inspection.cwds.push_back(start);
    if (protections) {
      // The substring tests only report immutable files and credentials, so they are skipped when
      // protections is off.
      if (auto finding = check_text(source.text)) return finding;
    }
    // List sources are judged as the exact words given and again as their joined text reparsed by
    // the shell reader.
    if (!source.argv.empty()) {
      if (auto finding = inspection.command_finding(source.argv, 0)) return finding;
    }
    if (auto finding = inspection.text_finding(source.text, 0)) return finding;
  }
  // Both the raw "cwd" and the resolved start folder are checked for lying inside service data;
  // this runs even when no source was found.
  for (const std::string* folder : {cwd ? &*cwd : nullptr, start.empty() ? nullptr : &start}) {
    if (folder == nullptr) continue;
    if (auto held = service_file_holding(own, normalize_path(*folder))) {
      return fmt::format(
          "Exec command runs in the policy service's own data folder '{}'. No command may access "
          "the service's store, configuration or keys, in any mode.",
          *held);
    }
  }
  return std::nullopt;
}

}  // namespace velmoran::core
