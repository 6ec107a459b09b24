#include "platform/sandbox.h"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "common/fs.h"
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

// The options every sandbox starts with: the whole file system read-only, fresh /dev, a /proc
// of its own PID namespace and a private /tmp, a new session (no terminal to push input into),
// death with its parent and no capabilities even when started by root.
std::vector<std::string> base_options(const fs::path& bwrap) {
  return {bwrap.string(),  "--ro-bind",  "/",       "/",    "--dev",         "/dev",
          "--proc",        "/proc",      "--tmpfs", "/tmp", "--unshare-pid", "--die-with-parent",
          "--new-session", "--cap-drop", "ALL"};
}

struct Lineage {
  pid_t parent = 0;
  pid_t inner = 0;  // the pid in the innermost PID namespace
};

std::optional<Lineage> lineage_of(pid_t pid) {
  auto status = common::read_file("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  Lineage out;
  std::istringstream lines(*status);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "PPid:") fields >> out.parent;
    if (key == "NSpid:") {
      for (pid_t p = 0; fields >> p;) out.inner = p;
    }
  }
  return out;
}

// The child of `parent` that has `inner` as its pid inside its namespace.
std::optional<pid_t> child_with_inner_pid(pid_t parent, pid_t inner) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    auto lineage = lineage_of(pid);
    if (lineage && lineage->parent == parent && lineage->inner == inner) return pid;
  }
  return std::nullopt;
}

struct SeccompContext {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};

}  // namespace

std::vector<std::string> sandbox_argv(const SandboxSpec& spec,
                                      const std::vector<std::string>& command) {
  std::vector<std::string> argv = base_options(spec.bwrap);
  for (const auto& bind : spec.binds) {
    const std::string path = canonical_text(bind.folder);
    argv.insert(argv.end(),
                {bind.access == Access::Writable ? "--bind-try" : "--ro-bind-try", path, path});
  }
  for (const auto& mount : spec.bound_over) {
    argv.insert(argv.end(), {mount.writable ? "--bind-try" : "--ro-bind-try",
                             canonical_text(mount.source), canonical_text(mount.destination)});
  }
  for (const auto& folder : spec.hidden) {
    std::error_code ec;
    fs::create_directories(folder, ec);  // a mount point; a failure shows when bwrap starts
    const std::string path = canonical_text(folder);
    argv.insert(argv.end(), {"--tmpfs", path});
    for (const auto& mount : spec.inner_mounts) {
      const std::string destination = canonical_text(mount.destination);
      if (destination == path || !common::within(destination, path)) continue;
      argv.insert(argv.end(), {mount.writable ? "--bind-try" : "--ro-bind-try",
                               canonical_text(mount.source), destination});
    }
    argv.insert(argv.end(), {"--remount-ro", path});
  }
  for (const auto& file : spec.hidden_files) {
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    argv.insert(argv.end(), {"--ro-bind", "/dev/null", canonical_text(file)});
  }
  if (spec.seccomp_fd) argv.insert(argv.end(), {"--seccomp", std::to_string(*spec.seccomp_fd)});
  if (!spec.nodump_library.empty()) {
    // At a fixed place in the private /tmp: the loader splits its list at spaces and colons,
    // which the library's own path may hold. Only what starts from the command loads it.
    const std::string inside = "/tmp/.quenmarle/" + std::string(kNodumpLibraryName);
    argv.insert(argv.end(), {"--ro-bind", canonical_text(spec.nodump_library), inside, "--setenv",
                             "LD_PRELOAD", inside});
    if (spec.output_fd) {
      argv.insert(argv.end(), {"--setenv", kOutputFdVariable, std::to_string(*spec.output_fd)});
    }
  }
  argv.emplace_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

const std::vector<fs::path>& bwrap_system_folders() {
  static const std::vector<fs::path> folders = {"/usr/bin", "/bin", "/usr/local/bin", "/usr/sbin",
                                                "/sbin"};
  return folders;
}

std::optional<std::string> untrusted_bwrap_reason(const fs::path& binary) {
  if (binary.empty()) return "bubblewrap (bwrap) is not installed";
  const fs::path folder = binary.lexically_normal().parent_path();
  bool system = false;
  for (const auto& allowed : bwrap_system_folders()) system = system || folder == allowed;
  if (!system || !binary.is_absolute()) {
    return "bubblewrap at " + binary.string() +
           " is outside the system folders (/usr/bin, /bin, /usr/local/bin); it is not used";
  }
  struct stat st {};
  if (::lstat(binary.c_str(), &st) != 0) return "bubblewrap is not installed at " + binary.string();
  if (!S_ISREG(st.st_mode)) return "bubblewrap at " + binary.string() + " is not a regular file";
  // The binary and every folder above it: root's, and writable by root alone.
  for (fs::path p = binary; !p.empty(); p = p.parent_path()) {
    struct stat s {};
    if (::stat(p.c_str(), &s) != 0)
      return "cannot check " + p.string() + ": " + std::strerror(errno);
    if (s.st_uid != 0) return p.string() + " is not owned by root; bubblewrap is not used";
    if ((s.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return p.string() + " is writable by other users; bubblewrap is not used";
    }
    if (p == p.root_path()) break;
  }
  return std::nullopt;
}

fs::path find_bwrap() {
  for (const auto& folder : bwrap_system_folders()) {
    const fs::path candidate = folder / "bwrap";
    if (is_executable_file(candidate) && !untrusted_bwrap_reason(candidate)) return candidate;
  }
  return {};
}

common::Result<common::UniqueFd> seccomp_program() {
  std::unique_ptr<void, SeccompContext> ctx(seccomp_init(SCMP_ACT_ALLOW));
  if (!ctx) return common::Error{"cannot build the seccomp program"};
  // The kernel reads these arguments as 32-bit ints: the upper half must not hide a match.
  const auto low32 = [](unsigned arg, scmp_datum_t value, scmp_datum_t mask = 0xffffffff) {
    return scmp_arg_cmp{arg, SCMP_CMP_MASKED_EQ, mask, value};
  };
  constexpr scmp_datum_t kTypeMask = 0xf;  // the socket type without its SOCK_* flags
  const std::pair<int, std::vector<scmp_arg_cmp>> refused[] = {
      {SCMP_SYS(ptrace), {}},
      {SCMP_SYS(process_vm_readv), {}},
      {SCMP_SYS(process_vm_writev), {}},
      // The network namespace is shared: no Unix socket outside, abstract or on a path.
      {SCMP_SYS(socket), {low32(0, AF_UNIX)}},
      // sendto on a datagram pair reaches any address; stream pairs stay for child pipes.
      {SCMP_SYS(socketpair), {low32(0, AF_UNIX), low32(1, SOCK_DGRAM, kTypeMask)}},
      // Its operations never pass through the filter (a socket made there would).
      {SCMP_SYS(io_uring_setup), {}},
      {SCMP_SYS(io_uring_enter), {}},
      {SCMP_SYS(io_uring_register), {}},
  };
  for (const auto& [call, args] : refused) {
    if (int rc = seccomp_rule_add_array(ctx.get(), SCMP_ACT_ERRNO(EPERM), call,
                                        static_cast<unsigned>(args.size()), args.data());
        rc != 0) {
      return common::Error{"cannot build the seccomp program", std::strerror(-rc)};
    }
  }
  common::UniqueFd fd(::memfd_create("quenmarle-seccomp", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd.get() < 0) return common::Error{"cannot hold the seccomp program", std::strerror(errno)};
  if (int rc = seccomp_export_bpf(ctx.get(), fd.get()); rc != 0) {
    return common::Error{"cannot write the seccomp program", std::strerror(-rc)};
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0 ||
      ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
          0) {
    return common::Error{"cannot seal the seccomp program", std::strerror(errno)};
  }
  return fd;
}

fs::path find_nodump_library() {
#ifdef QM_BUILD_NODUMP_LIBRARY
  return find_beside_program(kNodumpLibraryName, QM_BUILD_NODUMP_LIBRARY);
#else
  return find_beside_program(kNodumpLibraryName, {});
#endif
}

SandboxProbe probe_nodump(const fs::path& bwrap, const fs::path& library,
                          std::chrono::milliseconds timeout) {
  const std::string unshielded = "the agent could read and change the gateway's memory: ";
  if (library.empty()) {
    return {false, unshielded + kNodumpLibraryName + " is not beside the program"};
  }
  std::error_code ec;
  if (!fs::is_regular_file(library, ec))
    return {false, unshielded + library.string() + " is not there"};
  SandboxSpec spec;
  spec.bwrap = bwrap;
  spec.nodump_library = library;
  // A list, so the shell stays the parent instead of running cat in its place.
  auto run = run_captured(
      sandbox_argv(spec, {"/bin/sh", "-c", "cat /proc/$$/environ >/dev/null && echo open"}),
      timeout);
  if (!run) return {false, unshielded + "the check could not start: " + run.error().message};
  if (run->timed_out) return {false, unshielded + "the check did not end within the time limit"};
  if (run->stdout_text.empty() && run->stderr_text.find("Permission denied") != std::string::npos) {
    return {true, {}};
  }
  // The loader's own words name the cause in brackets ("cannot be preloaded (file too short)").
  const std::string& said = run->stderr_text;
  const auto refused = said.find("cannot be preloaded");
  if (refused == std::string::npos) {
    return {false, unshielded + library.string() + " does not take effect"};
  }
  std::string cause;
  const auto open = said.find('(', refused), close = said.find(')', open);
  if (close != std::string::npos && open < said.find('\n', refused)) {
    cause = " (" + said.substr(open + 1, close - open - 1) + ")";
  }
  return {false, unshielded + library.string() + " could not be loaded" + cause};
}

SandboxProbe probe_sandbox(const fs::path& bwrap, std::chrono::milliseconds timeout) {
  if (bwrap.empty()) return {false, "bubblewrap (bwrap) is not installed"};
  if (!is_executable_file(bwrap)) {
    return {false, "bubblewrap is not installed at " + bwrap.string()};
  }
  if (auto why = untrusted_bwrap_reason(bwrap)) return {false, *why};
  auto program = seccomp_program();
  if (!program) return {false, common::chained_text(program.error())};
  SandboxSpec spec;
  spec.bwrap = bwrap;
  spec.seccomp_fd = 3;
  SpawnOptions options;
  options.pass_fds = {program->get()};
  auto run = run_captured(sandbox_argv(spec, {"/bin/true"}), timeout, options);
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

bool signal_sandboxed_command(pid_t sandbox_pid, int signal) {
  auto init = child_with_inner_pid(sandbox_pid, 1);
  if (!init) return false;
  auto command = child_with_inner_pid(*init, 2);
  if (!command) return false;
  // The pidfd pins the process: checked again through it, the one checked gets the signal.
  common::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *command, 0)));
  if (pidfd.get() < 0) return false;
  auto again = lineage_of(*command);
  if (!again || again->parent != *init || again->inner != 2) return false;
  return ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) == 0;
}

}  // namespace platform
