#include "platform/sandbox.h"

#include <unistd.h>

#include <system_error>

#include "platform/path_search.h"
#include "platform/process.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

std::string canonical_text(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(path, ec);
  return (ec ? path.lexically_normal() : c).string();
}

// The options every sandbox starts with: the whole file system as it is, fresh /dev and a
// /proc of its own PID namespace, a new session (no terminal to push input into), death
// with its parent and no capabilities even when started by root.
std::vector<std::string> base_options(const fs::path& bwrap) {
  return {bwrap.string(),
          "--bind",
          "/",
          "/",
          "--dev",
          "/dev",
          "--proc",
          "/proc",
          "--unshare-pid",
          "--die-with-parent",
          "--new-session",
          "--cap-drop",
          "ALL"};
}

}  // namespace

std::vector<std::string> sandbox_argv(const SandboxSpec& spec,
                                      const std::vector<std::string>& command) {
  std::vector<std::string> argv = base_options(spec.bwrap);
  for (const auto& folder : spec.hidden) {
    std::error_code ec;
    fs::create_directories(folder, ec);  // a mount point; a failure shows when bwrap starts
    const std::string path = canonical_text(folder);
    for (const char* option : {"--tmpfs", "--remount-ro"}) {
      argv.emplace_back(option);
      argv.push_back(path);
    }
  }
  for (const auto& folder : spec.read_only) {
    const std::string path = canonical_text(folder);
    argv.insert(argv.end(), {"--ro-bind", path, path});
  }
  argv.emplace_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

fs::path find_bwrap() {
  // A relative PATH entry would name a folder of whatever runs us: not trusted.
  std::vector<fs::path> dirs;
  for (auto& dir : path_dirs()) {
    if (dir.is_absolute()) dirs.push_back(std::move(dir));
  }
  if (auto found = find_in(dirs, "bwrap")) return *found;
  if (is_executable_file("/usr/bin/bwrap")) return "/usr/bin/bwrap";
  return {};
}

SandboxProbe probe_sandbox(const fs::path& bwrap, std::chrono::milliseconds timeout) {
  if (bwrap.empty()) return {false, "bubblewrap (bwrap) is not installed"};
  if (!is_executable_file(bwrap))
    return {false, "bubblewrap is not installed at " + bwrap.string()};
  std::vector<std::string> argv = base_options(bwrap);
  argv.insert(argv.end(), {"--", "/bin/true"});
  auto run = run_captured(argv, timeout);
  if (!run) return {false, "bubblewrap could not be started: " + run.error().message};
  if (run->timed_out) return {false, "bubblewrap did not start within the time limit"};
  if (run->exit_code != 0) {
    std::string why = run->stderr_text;
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    if (why.empty()) why = "exit code " + std::to_string(run->exit_code);
    return {false, "bubblewrap cannot start here (user namespaces may be switched off): " + why};
  }
  return {true, {}};
}

}  // namespace platform
