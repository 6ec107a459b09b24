/*
 * Builds the sandboxed command lines for the gateway and for the agent's tools. contain gathers
 * the folder layout from the user's folders and the writable rules, and adds the seccomp program
 * on descriptor 3. When the containment check passed and the caller asks for it, it also passes
 * the output pipe on descriptor 4, then wraps argv in the sandbox launcher. contained_gateway also
 * records the outcome and the caller's writable set under one mutex, and agent_containment and
 * gateway_writable_rules read that record only while a gateway child is tracked.
 */
#include "base/supervision/gateway_sandbox.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "base/agent_platform/agent_file.h"
#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/agent_platform.h"
#include "base/logging.h"
#include "base/plugin/plugin_files.h"
#include "base/service/service_connection.h"
#include "base/supervision/gateway_state.h"
#include "common/beneath.h"
#include "common/log.h"
#include "platform/app_folders.h"
#include "platform/known_folders.h"
#include "platform/path_search.h"
#include "platform/process.h"
#include "platform/sandbox.h"

namespace base {

namespace {

namespace fs = std::filesystem;

// Descriptor numbers the sandbox spec is given: the seccomp program first, then the output pipe
// that follows it.
constexpr int kSeccompFd = 3;
constexpr int kOutputFd = 4;

// Filled by contained_gateway on every gateway start; both fields are written together under the
// mutex.
struct Last {
  std::mutex mutex;
  std::optional<Containment> started;  // of the last gateway start
  std::optional<WritableRules> writable;
};
Last& last() {
  static Last l;
  return l;
}

fs::path home_dir() {
  if (auto folders = platform::known_folders()) return folders->profile;
  return platform::fallback_root();
}

// The app's own install folder and the node it runs, when they lie in the home.
std::vector<fs::path> app_folders(const fs::path& home) {
  std::vector<fs::path> out;
  std::error_code ec;
  // Compares path components, not characters: with home /home/u, /home/u/app/bin is within it but
  // /home/uu is not, because mismatch stops at the first component that differs.
  auto within_home = [&](const fs::path& p) {
    const auto c = fs::weakly_canonical(p, ec);
    const auto h = fs::weakly_canonical(home, ec);
    return std::mismatch(h.begin(), h.end(), c.begin(), c.end()).first == h.end();
  };
  if (auto exe = platform::current_exe(); exe && within_home(*exe)) {
    out.push_back(exe->parent_path());
  }
  if (auto nodump = platform::find_nodump_library(); !nodump.empty() && within_home(nodump)) {
    out.push_back(nodump.parent_path());
  }
  std::vector<fs::path> dirs;
  // Relative PATH entries are dropped instead of being resolved against the current directory.
  for (auto& dir : platform::path_dirs()) {
    if (dir.is_absolute()) dirs.push_back(std::move(dir));
  }
  for (const char* tool : {"node", "npm"}) {
    auto found = platform::find_in(dirs, tool);
    if (!found) continue;
    // The install the program belongs to (its bin folder's parent) stays as it is.
    const fs::path real = fs::weakly_canonical(*found, ec);
    // weakly_canonical follows a link in PATH to the real program first, so
    // /home/u/.local/node/bin/node yields the folder /home/u/.local/node.
    if (within_home(real)) out.push_back(real.parent_path().parent_path());
  }
  return out;
}

LayoutInput layout_input(SandboxRole role, const WritableRules& writable) {
  LayoutInput in;
  in.role = role;
  in.home = home_dir();
  in.config_home = platform::config_home().value_or(in.home / ".config");
  // The config home is always the first settings home; the known folders and an absolute
  // XDG_CACHE_HOME are appended after it.
  in.settings_homes = {in.config_home};
  if (auto folders = platform::known_folders()) {
    in.settings_homes.push_back(folders->local_app_data);
    in.settings_homes.push_back(folders->roaming_app_data);
  }
  // A relative or empty XDG_CACHE_HOME is ignored.
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache == '/') {
    in.settings_homes.emplace_back(cache);
  }
  in.agent_home = agent_home_dir();
  in.workspace = workspace_dir();
  in.state_dir = agent_state_dir();
  in.cli_dir = agent_home_dir() / "cli";
  in.agent_cache = agent_cache_dir();
  in.data_dir = platform::app_data_dir();
  in.logs_dir = platform::logs_dir();
  in.plugin_source = plugin_extension_dir();
  in.plugin_mount = plugin_extension_dir();
  in.npm_cache = app_npm_cache_dir();
  in.rule_folders = writable.folders;
  in.denied_folders = writable.denied;
  in.write_everywhere = writable.everywhere;
  in.app_folders = app_folders(in.home);
  // An unset or empty XAUTHORITY falls back to .Xauthority in the home.
  if (const char* xauth = std::getenv("XAUTHORITY"); xauth != nullptr && *xauth != '\0') {
    in.xauthority = fs::path(xauth);
  } else {
    in.xauthority = in.home / ".Xauthority";
  }
  return in;
}

// What the gateway's binds need (only what exists is bound): its state, .dravimor read-only
// inside the writable workspace, its caches. Made beneath the agent's home, which the agent
// can write: a link it put there is refused.
void make_agent_folders(const LayoutInput& in) {
  auto home = open_agent_home();
  if (!home) {
    log()->warn("sandbox: the agent's folders cannot be made: {}",
                common::chained_text(home.error()));
    return;
  }
  const std::pair<fs::path, mode_t> folders[] = {{in.state_dir, 0700},
                                                 {in.workspace / ".dravimor", 0755},
                                                 {agent_xdg_cache(in.agent_cache), 0700},
                                                 {agent_npm_cache(in.agent_cache), 0700}};
  for (const auto& [folder, mode] : folders) {
    // lexically_relative works on the text alone: with agent home /h/agent, /h/agent/state gives
    // "state", while /data/x gives "../../data/x" and is made directly with create_directories.
    const fs::path relative = folder.lexically_relative(in.agent_home);
    if (relative.empty() || *relative.begin() == "..") {
      std::error_code ec;
      fs::create_directories(folder, ec);  // the app's own, elsewhere
      continue;
    }
    // Each folder beneath the agent's home is made through the opened home with its own mode; a
    // failure is only logged, so the remaining folders are still tried.
    if (auto made = common::make_dirs_beneath(*home, relative, mode); !made) {
      log()->warn("sandbox: {} cannot be made: {}", path_text(folder),
                  common::chained_text(made.error()));
    }
  }
}

SandboxedCommand contain(const ContainmentCheck& probe, SandboxRole role,
                         const std::vector<std::string>& argv, const WritableRules& writable,
                         const fs::path& install_folder, OutputWay output) {
  SandboxedCommand out;
  out.containment = probe.containment;
  out.argv = argv;
  // Without a sandbox the command runs as given, with no seccomp program and no output descriptor.
  if (!probe.containment.sandboxed) return out;
  auto program = platform::seccomp_program();
  // A missing seccomp program turns the outcome into not sandboxed, with the error text as the
  // reason, and argv stays unwrapped.
  if (!program) {
    out.containment = {false, common::chained_text(program.error())};
    return out;
  }
  LayoutInput input = layout_input(role, writable);
  if (!install_folder.empty()) input.cli_dir = install_folder;
  if (role == SandboxRole::Npm) {
    std::error_code ec;
    fs::create_directories(input.npm_cache, ec);  // its mount point; a failure shows in npm
    // A package file named on the command line (the app's own install source) is read where
    // it lies, also under the real /tmp.
    for (std::size_t i = 1; i < argv.size(); ++i) {
      std::string arg = argv[i];
      // For example, "file:/tmp/pkg.tgz" is checked as /tmp/pkg.tgz and, being a regular file
      // outside cli_dir, adds /tmp to the app folders; argv[0] is never looked at.
      if (arg.starts_with("file:")) arg = arg.substr(5);
      const fs::path package(arg);
      if (package.is_absolute() && fs::is_regular_file(package, ec) &&
          package.parent_path() != input.cli_dir) {
        input.app_folders.push_back(package.parent_path());
      }
    }
  }
  // Only a gateway start creates the agent's folders before the layout is built.
  if (role == SandboxRole::Gateway) make_agent_folders(input);
  platform::SandboxSpec spec = sandbox_layout(input);
  spec.bwrap = probe.bwrap;
  spec.seccomp_fd = kSeccompFd;
  spec.nodump_library = probe.nodump;
  // Only a passing check proves the library takes the pipe; else bubblewrap's stdio keeps it.
  if (output == OutputWay::HandedToCommand && probe.containment.contained) {
    spec.output_fd = kOutputFd;
    out.output_fd = kOutputFd;
  }
  out.seccomp = std::move(*program);
  out.argv = platform::sandbox_argv(spec, argv);
  return out;
}

}  // namespace

fs::path agent_cache_dir() {
  return agent_home_dir() / "cache";
}

fs::path app_npm_cache_dir() {
  return platform::app_data_dir() / "npm-cache";
}

WritableRules rules_writable_now() {
  return fetch_writable_rules(load_velmoran_config(), home_dir());
}

SandboxedCommand contained_gateway(const std::vector<std::string>& argv,
                                   const WritableRules& writable, OutputWay output) {
  // Only the copy gets the full-mode widening; the caller's own set is what gets recorded below,
  // so a later comparison sees the rules' set rather than the widened one.
  WritableRules effective = writable;
  // Full agent mode: no plugin decides, the rules allow writes everywhere.
  if (full_agent_mode()) effective.everywhere = true;
  SandboxedCommand out =
      contain(check_containment(), SandboxRole::Gateway, argv, effective, {}, output);
  if (out.containment.contained) {
    log()->info("start_gateway: the gateway runs in the bubblewrap sandbox ({}); writable: {}",
                out.argv.front(),
                effective.everywhere ? "the home's data folders but the protected set"
                                     : std::to_string(effective.folders.size()) +
                                           " folder(s) of the rules beside the workspace");
  } else {
    log()->error("start_gateway: {} \u2014 the gateway starts {} the sandbox: {}", kNotContained,
                 out.containment.sandboxed ? "in" : "without", out.containment.reason);
  }
  std::lock_guard lock(last().mutex);
  last().started = out.containment;
  last().writable = writable;
  return out;
}

SandboxedCommand contained_agent_tool(SandboxRole role, const std::vector<std::string>& argv,
                                      const fs::path& install_folder, OutputWay output) {
  SandboxedCommand out = contain(cached_containment(KeptFailure::kChecksAgain), role, argv, {},
                                 install_folder, output);
  if (!out.containment.contained) {
    log()->warn("sandbox: {} \u2014 {} runs {} the sandbox: {}", kNotContained,
                argv.empty() ? std::string("a program") : argv.front(),
                out.containment.sandboxed ? "in" : "without", out.containment.reason);
  }
  return out;
}

std::optional<WritableRules> gateway_writable_rules() {
  // With no tracked child the result is nothing, even though the last start's set is still kept.
  if (!gateway_child_pid()) return std::nullopt;
  std::lock_guard lock(last().mutex);
  return last().writable;
}

// While a child is tracked, the recorded outcome of its start wins; with no record or no tracked
// child, the cached check answers.
Containment agent_containment() {
  if (gateway_child_pid()) {
    std::lock_guard lock(last().mutex);
    if (last().started) return *last().started;
  }
  return cached_containment(KeptFailure::kServes).containment;
}

}  // namespace base
