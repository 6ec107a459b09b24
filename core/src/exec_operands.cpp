/*
 * Word-level helpers for exec inspection: which recursive tools in one simple command walk which
 * operands, where a `cd` goes, which part of a word names a path, the absolute forms a word takes
 * from a folder, and whether one path lies within another. They work on words already split by the
 * shell reader and never touch the file system, though placed_forms reads HOME.
 */
#include "exec_operands.h"

#include <array>
#include <cstdlib>

#include "velmoran/core/targets.h"
#include "velmoran/core/text_forms.h"

namespace velmoran::core {

namespace {

using namespace std::string_view_literals;

// Always tools recurse on their own; WithFlag tools only once a recursive option follows them.
enum class Walks { Always, WithFlag };

struct Tool {
  std::string_view name;
  Walks walks;
  std::string_view short_flags;                // any of these letters in a short option
  std::array<std::string_view, 3> long_flags;  // exact long options
};

// Always tools leave short_flags empty; unused long_flags slots are empty strings and are skipped.
constexpr std::array<Tool, 24> kTools = {{
    {"grep",
     Walks::WithFlag,
     "rR",
     {"--recursive", "--dereference-recursive", "--directories=recurse"}},
    {"egrep",
     Walks::WithFlag,
     "rR",
     {"--recursive", "--dereference-recursive", "--directories=recurse"}},
    {"fgrep",
     Walks::WithFlag,
     "rR",
     {"--recursive", "--dereference-recursive", "--directories=recurse"}},
    {"zgrep",
     Walks::WithFlag,
     "rR",
     {"--recursive", "--dereference-recursive", "--directories=recurse"}},
    {"rg", Walks::Always, "", {}},
    {"ag", Walks::Always, "", {}},
    {"find", Walks::Always, "", {}},
    {"du", Walks::Always, "", {}},
    {"tree", Walks::Always, "", {}},
    {"tar", Walks::Always, "", {}},
    {"bsdtar", Walks::Always, "", {}},
    {"mv", Walks::Always, "", {}},
    {"cpio", Walks::Always, "", {}},
    {"cp", Walks::WithFlag, "rRa", {"--recursive", "--archive"}},
    {"scp", Walks::WithFlag, "r", {}},
    {"rsync", Walks::WithFlag, "ra", {"--recursive", "--archive"}},
    {"zip", Walks::WithFlag, "rR", {"--recurse-paths", "--recurse-patterns"}},
    {"7z", Walks::Always, "", {}},
    {"rm", Walks::WithFlag, "rR", {"--recursive"}},
    {"chmod", Walks::WithFlag, "R", {"--recursive"}},
    {"chown", Walks::WithFlag, "R", {"--recursive"}},
    {"chgrp", Walks::WithFlag, "R", {"--recursive"}},
    {"setfacl", Walks::WithFlag, "R", {"--recursive"}},
    {"ls", Walks::WithFlag, "R", {"--recursive"}},
}};

std::string_view base_name(std::string_view word) {
  const std::size_t slash = word.find_last_of("/\\");
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// Long options must match exactly. A short option counts if any of its letters is in short_flags,
// so "-rn" makes grep recursive and "-a" makes cp recursive. The "-d recurse" form is recognized
// only for tools whose third long flag is "--directories=recurse", i.e. the grep family.
bool recursive_flag(const Tool& tool, std::string_view word, std::string_view next) {
  if (word.starts_with("--")) {
    for (auto flag : tool.long_flags) {
      if (!flag.empty() && word == flag) return true;
    }
    return false;
  }
  if (word.size() < 2 || word[0] != '-') return false;
  // grep's "-d recurse" / "-drecurse".
  if (tool.long_flags[2] == "--directories=recurse"sv &&
      (word == "-drecurse"sv || (word == "-d"sv && next == "recurse"sv))) {
    return true;
  }
  return word.substr(1).find_first_of(tool.short_flags) != std::string_view::npos;
}

// An unset HOME gives an empty string, which makes placed_forms refuse to place "~" words.
std::string home_folder() {
  const char* home = std::getenv("HOME");
  return home == nullptr ? std::string() : std::string(home);
}

}  // namespace

// Every word is matched by base name, not just the first, so a tool behind a wrapper like "sudo"
// is still found. Operands are all later path-like words, option values included, plus "." for
// tools that walk their own folder. For example, ["grep","-r","key","/etc"] gives ".", "key" and
// "/etc".
std::vector<RecursiveUse> recursive_uses(const std::vector<std::string>& words) {
  std::vector<RecursiveUse> uses;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string name = to_lower(base_name(words[i]));
    for (const auto& tool : kTools) {
      if (name != tool.name) continue;
      bool walks = tool.walks == Walks::Always;
      // Without a folder operand these walk the folder they run in.
      constexpr std::array kWalkHere = {"grep"sv, "egrep"sv, "fgrep"sv, "zgrep"sv, "rg"sv,
                                        "ag"sv,   "find"sv,  "du"sv,    "tree"sv,  "ls"sv};
      RecursiveUse use{words[i], {}};
      for (auto here : kWalkHere) {
        if (name == here) use.operands.emplace_back(".");
      }
      for (std::size_t j = i + 1; j < words.size(); ++j) {
        const std::string_view next = j + 1 < words.size() ? std::string_view(words[j + 1]) : "";
        if (!walks && !tool.short_flags.empty() && recursive_flag(tool, words[j], next)) {
          walks = true;
        }
        if (auto path = path_of_word(words[j])) use.operands.emplace_back(*path);
      }
      if (walks) uses.push_back(std::move(use));
    }
  }
  return uses;
}

// Options such as -P and a lone "--" are skipped. A bare "cd" yields "~", the home folder.
std::optional<std::string> cd_operand(const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  const std::string_view name = base_name(words[0]);
  if (name != "cd" && name != "pushd" && name != "chdir") return std::nullopt;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "--") continue;
    if (words[i].size() > 1 && words[i][0] == '-') continue;  // -P, -L
    return words[i];
  }
  return std::string("~");
}

// Non-option words and a lone "-" are returned whole, "--file=/x" gives "/x", and an option with
// no "=" value or an empty one gives nothing.
std::optional<std::string_view> path_of_word(std::string_view word) {
  if (word.empty()) return std::nullopt;
  if (word[0] != '-' || word == "-") return word;
  const std::size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq + 1 >= word.size()) return std::nullopt;
  return word.substr(eq + 1);
}

// Relative words need a non-empty cwd, and "~user" forms are never placed. Both the normalized and
// the lexical forms are returned when the two helpers disagree, so a check passes only if neither
// form matches.
std::vector<std::string> placed_forms(const std::string& cwd, std::string_view word) {
  if (word.empty() || word.find('\0') != std::string_view::npos) return {};
  std::string path;
  if (word == "~" || word.starts_with("~/")) {
    const std::string home = home_folder();
    if (home.empty()) return {};
    path = home + std::string(word.substr(1));
  } else if (word[0] == '/' || has_drive_prefix(word)) {
    path = std::string(word);
  } else if (!cwd.empty() && word[0] != '~') {
    path = cwd + "/" + std::string(word);
  } else {
    return {};
  }
  std::string normal = normalize_path(path);
  std::string lexical = lexical_path(path);
  if (normal == lexical) return {std::move(normal)};
  return {std::move(normal), std::move(lexical)};
}

// The comparison ignores case, and "/" covers everything. "/a" covers "/a/b" but not "/ab",
// because the next character must be "/" unless the folder already ends with one.
bool path_covers(std::string_view folder, std::string_view path) {
  const std::string f = to_lower(folder), p = to_lower(path);
  if (f.empty()) return false;
  if (f == "/" || p == f) return true;
  return p.size() > f.size() && p.starts_with(f) && (p[f.size()] == '/' || f.back() == '/');
}

}  // namespace velmoran::core
