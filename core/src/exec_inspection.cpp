#include "velmoran/core/exec_inspection.h"

#include <array>

#include <fmt/format.h>

#include "policy_log.h"
#include "velmoran/core/evaluate.h"
#include "velmoran/core/glob.h"
#include "velmoran/core/targets.h"
#include "velmoran/core/text_forms.h"

namespace velmoran::core {

namespace {

using namespace std::string_view_literals;

constexpr std::array kEncodedFlags = {"-encodedcommand"sv, "-enc"sv};
constexpr std::array kShells = {"powershell"sv, "powershell.exe"sv, "pwsh"sv, "pwsh.exe"sv,
                                "cmd"sv,        "cmd.exe"sv};
constexpr std::array kEncodingMarkers = {"\\x"sv,          "\\u"sv, "[char]"sv,           "0x"sv,
                                         "fromcharcode"sv, "iex"sv, "invoke-expression"sv};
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
constexpr std::array kImmutableNames = {"auth-profiles.json"sv, "vault.json"sv, "config.json"sv};
constexpr std::array kProtectedNames = {"auth-profiles.json"sv, "vault.json"sv, "config.json"sv,
                                        "tamsk.md"sv};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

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

}  // namespace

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

bool wildcard_matches_protected_name(std::string_view name) {
  std::string glob(name);
  for (char& c : glob) {
    if (c == '\\') c = '/';
  }
  glob = to_lower(glob);
  if (!glob_is_valid(glob)) return false;
  for (auto protected_name : kProtectedNames) {
    if (glob_matches(glob, protected_name)) return true;
  }
  return false;
}

std::optional<std::string> check_exec_command(const Json& params) {
  auto command_text = exec_command_text(params);
  if (!command_text) return std::nullopt;
  const std::string& command = *command_text;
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
  policy_log().debug("[immutable-check] exec command text: {}", command);
  for (auto entry : kConfigCommands) {
    if (lowered.find(entry) != std::string::npos) {
      return fmt::format(
          "Exec command '{}' modifies protected configuration (matched '{}'). No command may "
          "read, write, or modify immutable files. Override requires Full Dravimor mode.",
          command, entry);
    }
  }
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

  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const TokenForm& f = forms[i];
    for (auto pattern : immutable_patterns()) {
      if (matches_immutable_pattern(pattern, f.normal)) {
        return fmt::format(
            "Exec command '{}' references protected path '{}' (matches immutable pattern '{}'). "
            "No command may access immutable files. Override requires Full Dravimor mode.",
            command, tokens[i], pattern);
      }
    }
    if (is_one_of(f.name, kImmutableNames)) {
      return fmt::format(
          "Exec command '{}' references protected file '{}'. No command may access immutable "
          "files. Override requires Full Dravimor mode.",
          command, tokens[i]);
    }
    if (has_wildcard(f.name) && wildcard_matches_protected_name(f.name)) {
      return fmt::format(
          "Exec command '{}' uses glob pattern '{}' that could match a protected file. Shell "
          "wildcards cannot bypass immutable protection. Override requires Full Dravimor mode.",
          command, tokens[i]);
    }
    if (f.normal.find("/credentials/") != std::string::npos) {
      return fmt::format(
          "Exec command '{}' references protected credentials directory. No command may access "
          "immutable files. Override requires Full Dravimor mode.",
          command);
    }
  }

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

}  // namespace velmoran::core
