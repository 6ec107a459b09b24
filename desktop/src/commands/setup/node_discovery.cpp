#include "commands/setup/node_discovery.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "commands/setup/logging.h"
#include "platform/known_folders.h"
#include "platform/path_search.h"
#include "platform/process.h"

namespace commands::setup {

namespace {

namespace fs = std::filesystem;

std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::vector<fs::path>>& search_override() {
  static std::optional<std::vector<fs::path>> dirs;
  return dirs;
}

// Version folders of a manager, newest name last so the newest one wins when reversed.
std::vector<fs::path> version_bins(const fs::path& root, const fs::path& inner) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) found.push_back(it->path() / inner);
  }
  std::sort(found.begin(), found.end());
  std::reverse(found.begin(), found.end());
  return found;
}

}  // namespace

std::vector<fs::path> node_search_dirs() {
  {
    std::lock_guard lock(override_mutex());
    if (search_override()) return *search_override();
  }
  std::vector<fs::path> dirs = {"/usr/bin", "/usr/local/bin"};
  fs::path home;
  if (auto folders = platform::known_folders()) home = folders->profile;
  if (home.empty()) return dirs;
  auto add = [&dirs](std::vector<fs::path> more) {
    dirs.insert(dirs.end(), more.begin(), more.end());
  };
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
  std::lock_guard lock(override_mutex());
  search_override() = std::move(dirs);
}

std::optional<fs::path> locate_node() {
  if (auto on_path = platform::find_in(platform::path_dirs(), "node")) return on_path;
  return platform::find_in(node_search_dirs(), "node");
}

bool node_version() {
  auto node = locate_node();
  if (!node) return false;
  auto run = platform::run_captured({node->string(), "--version"}, std::chrono::seconds(30));
  return run && !run->timed_out && run->exit_code == 0;
}

fs::path locate_npm() {
  if (auto node = locate_node()) {
    auto beside = node->parent_path() / "npm";
    if (platform::is_executable_file(beside)) return beside;
  }
  if (auto on_path = platform::find_in(platform::path_dirs(), "npm")) return *on_path;
  if (auto found = platform::find_in(node_search_dirs(), "npm")) return *found;
  return "npm";
}

void refresh_node_path() {
  auto node = locate_node();
  if (!node) return;
  auto dir = node->parent_path();
  auto dirs = platform::path_dirs();
  if (std::find(dirs.begin(), dirs.end(), dir) != dirs.end()) return;
  const char* current = std::getenv("PATH");
  std::string path = dir.string();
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
    path = path.empty() ? dir : dir + ":" + path;
  }
  return {{"PATH", path}};
}

}  // namespace commands::setup
