/*
 * Finds a node executable by searching PATH first and then a fixed list of system and per-user
 * version-manager folders, with each manager's version folders ordered newest first by numeric
 * version. installed_node_major runs the located binary with --version and parses the first line
 * with the same version_key used for sorting; node_version compares that result with
 * kMinNodeMajor. locate_npm, refresh_node_path and node_child_env each call locate_node again, so
 * every call repeats the search instead of caching it. The only shared state is a guarded optional
 * list which, once set, replaces the built-in folder list in node_search_dirs.
 */
#include "commands/setup/node_discovery.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "base/guarded.h"
#include "commands/setup/logging.h"
#include "platform/known_folders.h"
#include "platform/path_search.h"
#include "platform/process.h"

namespace commands::setup {

namespace {

namespace fs = std::filesystem;

// A function-local static, so the override exists on first use. node_search_dirs reads it and
// set_node_search_dirs_for_tests writes it. An empty optional means the built-in list is used.
base::Guarded<std::optional<std::vector<fs::path>>>& search_override() {
  static base::Guarded<std::optional<std::vector<fs::path>>> dirs;
  return dirs;
}

// "v20.11.1" -> {20, 11, 1}; a part that is not a number counts as -1.
std::vector<long> version_key(const std::string& name) {
  std::vector<long> key;
  std::string_view rest(name);
  // Only one leading v or V is stripped, so "20.11.1" and "v20.11.1" give the same key.
  if (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V')) rest.remove_prefix(1);
  while (true) {
    auto dot = rest.find('.');
    auto part = rest.substr(0, dot);
    char* end = nullptr;
    std::string text(part);
    long v = std::strtol(text.c_str(), &end, 10);
    // A part counts only when it is non-empty and strtol consumed all of it. So "v18.x" gives {18,
    // -1}, and an empty name gives {-1}.
    key.push_back(!text.empty() && *end == '\0' ? v : -1);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return key;
}

// The version folder's own name: the first part of `bin` below `root`.
std::string relative_first(const fs::path& bin, const fs::path& root) {
  auto rel = bin.lexically_relative(root);
  // lexically_relative gives an empty path when bin is not below root; the name is then empty and
  // version_key turns it into {-1}.
  return rel.empty() ? std::string() : rel.begin()->string();
}

// Version folders of a manager, newest first.
std::vector<fs::path> version_bins(const fs::path& root, const fs::path& inner) {
  std::vector<fs::path> found;
  std::error_code ec;
  // An error opening or stepping the folder ends the loop quietly, so a manager that is not
  // installed adds nothing. `inner` is appended to every subfolder without checking that it
  // exists.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) found.push_back(it->path() / inner);
  }
  // By number, so v20 comes before v8 (as text it would not).
  auto key = [&root](const fs::path& bin) { return version_key(relative_first(bin, root)); };
  // vector<long> compares element by element, so {20,11,1} > {8,...} and {20,11} < {20,11,1}.
  // Descending order puts the highest version first, and stable_sort keeps directory order among
  // equal keys, such as two names that both parse to {-1}.
  std::stable_sort(found.begin(), found.end(),
                   [&](const fs::path& a, const fs::path& b) { return key(a) > key(b); });
  return found;
}

}  // namespace

std::vector<fs::path> node_search_dirs() {
  // Once set, the override replaces the whole list, including the two system folders.
  if (auto dirs = search_override().get()) return *dirs;
  std::vector<fs::path> dirs = {"/usr/bin", "/usr/local/bin"};
  fs::path home;
  if (auto folders = platform::known_folders()) home = folders->profile;
  // Without a profile folder, only the two system folders are searched.
  if (home.empty()) return dirs;
  auto add = [&dirs](std::vector<fs::path> more) {
    dirs.insert(dirs.end(), more.begin(), more.end());
  };
  // Order matters because locate_node takes the first match: earlier entries, and within a manager
  // its newest version, win.
  add(version_bins(home / ".nvm" / "versions" / "node", "bin"));
  dirs.push_back(home / ".volta" / "bin");
  add(version_bins(home / ".local" / "share" / "fnm" / "node-versions", "installation/bin"));
  add(version_bins(home / ".fnm" / "node-versions", "installation/bin"));
  dirs.push_back(home / ".asdf" / "shims");
  add(version_bins(home / ".asdf" / "installs" / "nodejs", "bin"));
  dirs.push_back(home / "n" / "bin");
  dirs.push_back(home / ".local" / "bin");
  dirs.push_back(home / "bin");
  return dirs;
}

void set_node_search_dirs_for_tests(std::optional<std::vector<fs::path>> dirs) {
  search_override().set(std::move(dirs));
}

std::optional<fs::path> locate_node() {
  // PATH comes first, so the node the user's shell would run wins over any version-manager copy.
  if (auto on_path = platform::find_in(platform::path_dirs(), "node")) return on_path;
  return platform::find_in(node_search_dirs(), "node");
}

std::optional<int> installed_node_major() {
  auto node = locate_node();
  if (!node) return std::nullopt;
  // Bounded at 30 seconds so a hanging binary cannot stall the caller.
  auto run = platform::run_captured({node->string(), "--version"}, std::chrono::seconds(30));
  if (!run || run->timed_out || run->exit_code != 0) return std::nullopt;
  // Only the first output line is parsed: "v20.11.1\n" gives the key {20,11,1}.
  auto key = version_key(std::string(run->stdout_text.substr(0, run->stdout_text.find('\n'))));
  // An unparseable answer yields 0 rather than nothing, so node_version treats node as present but
  // too old.
  return key.empty() || key.front() < 0 ? 0 : static_cast<int>(key.front());
}

bool node_version() {
  auto major = installed_node_major();
  return major && *major >= kMinNodeMajor;
}

fs::path locate_npm() {
  if (auto node = locate_node()) {
    auto beside = node->parent_path() / "npm";
    // npm beside the chosen node is taken first, so the two match.
    if (platform::is_executable_file(beside)) return beside;
  }
  if (auto on_path = platform::find_in(platform::path_dirs(), "npm")) return *on_path;
  if (auto found = platform::find_in(node_search_dirs(), "npm")) return *found;
  // The bare name leaves resolution to whatever later runs it.
  return "npm";
}

void refresh_node_path() {
  auto node = locate_node();
  if (!node) return;
  auto dir = node->parent_path();
  auto dirs = platform::path_dirs();
  // If the folder is already on PATH, nothing changes and nothing is logged, so repeated calls
  // never grow PATH.
  if (std::find(dirs.begin(), dirs.end(), dir) != dirs.end()) return;
  const char* current = std::getenv("PATH");
  std::string path = dir.string();
  // An unset or empty PATH yields just the folder, with no trailing colon.
  if (current && *current) path += std::string(":") + current;
  log()->info("refresh_node_path: updating process PATH ({} chars) with {}", path.size(),
              dir.string());
  ::setenv("PATH", path.c_str(), 1);
}

std::vector<std::pair<std::string, std::string>> node_child_env() {
  const char* current = std::getenv("PATH");
  std::string path = current ? current : "";
  if (auto node = locate_node()) {
    std::string dir = node->parent_path().string();
    // Unlike refresh_node_path, the folder is prepended even when PATH already contains it, and
    // the process environment is left unchanged.
    path = path.empty() ? dir : dir + ":" + path;
  }
  return {{"PATH", path}};
}

}  // namespace commands::setup
