// What one simple command does with its operands beyond naming them: walking a whole tree
// under them, or moving the folder later words are taken against.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::core {

struct RecursiveUse {
  std::string tool;                   // as written
  std::vector<std::string> operands;  // non-option words after it, "." where it walks by default
};

// Each recursive tool in the words (grep -r/-R, find, cp -r/-a, tar, zip -r, rsync -r/-a,
// rm -r, chmod/chown/chgrp -R, ls -R, du, mv, ...), wherever it stands: behind `sudo`,
// `xargs` or `find -exec` it walks the same tree.
std::vector<RecursiveUse> recursive_uses(const std::vector<std::string>& words);

// The folder a `cd`/`pushd` command moves to, as written ("~" for none).
std::optional<std::string> cd_operand(const std::vector<std::string>& words);

// A word as the path it names: "--opt=value" gives its value, other option words none.
std::optional<std::string_view> path_of_word(std::string_view word);

// The path a word names when the command runs in `cwd` ("" when unknown: only absolute and
// "~" words are placed), in normal form and as written; empty when it cannot be placed.
std::vector<std::string> placed_forms(const std::string& cwd, std::string_view word);

// Whether `path` is `folder` or inside it (normal forms, compared without case).
bool path_covers(std::string_view folder, std::string_view path);

}  // namespace velmoran::core
