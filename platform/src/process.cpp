#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/unique_fd.h"
#include "platform/path_search.h"

extern char** environ;

namespace platform {

namespace {

std::string errno_text(int err) {
  return std::strerror(err);
}

// Our environment with the overrides applied, as "NAME=value" strings.
std::vector<std::string> merged_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides,
    const std::vector<std::string>& removed = {}) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& name : removed) vars.erase(name);
  for (const auto& [name, value] : overrides) vars[name] = value;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

class SpawnAttrs {
 public:
  SpawnAttrs() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttrs() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  int take_read() { return std::exchange(read, -1); }
};

// What the child of a fork does before its exec, prepared by the parent: between fork and exec
// only async-signal-safe calls are made.
struct ForkPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  pid_t parent = -1;
  bool new_session = false;
  int out = -1;  // becomes stdout (and stderr with `out_is_err`)
  int err = -1;  // becomes stderr
  bool out_is_err = false;
  bool null_output = false;
  bool null_stdin = false;
  const char* cwd = nullptr;
  const int* passed = nullptr;  // become 3, 4, ...
  std::size_t passed_count = 0;
  int report = -1;  // gets errno when the exec fails
};

[[noreturn]] void fail_in_child(int report) noexcept {
  const int err = errno;
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void exec_ending_with_parent(const ForkPlan& plan) noexcept {
  // Set before anything else, then checked: a parent that died before it was set is no longer
  // our parent, and would never send the signal.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(plan.report);
  if (::getppid() != plan.parent) ::_exit(127);
  if (plan.new_session && ::setsid() < 0) fail_in_child(plan.report);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  // Above every target number, so placing a descriptor never closes it.
  const int report = ::fcntl(plan.report, F_DUPFD_CLOEXEC, 1024);
  if (report < 0) fail_in_child(plan.report);
  auto place = [&](int from, int to) {
    if (::dup2(from, to) < 0) fail_in_child(report);
  };
  auto open_null = [&](int to, int flags) {
    const int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) fail_in_child(report);
    place(fd, to);
    ::close(fd);
  };
  if (plan.out >= 0) place(plan.out, STDOUT_FILENO);
  if (plan.err >= 0) place(plan.err, STDERR_FILENO);
  if (plan.out >= 0 && plan.out_is_err) place(plan.out, STDERR_FILENO);
  if (plan.null_output) {
    open_null(STDOUT_FILENO, O_WRONLY);
    place(STDOUT_FILENO, STDERR_FILENO);
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) fail_in_child(report);
  if (plan.null_stdin) open_null(STDIN_FILENO, O_RDONLY);
  int target = STDERR_FILENO + 1;
  for (std::size_t i = 0; i < plan.passed_count; ++i) place(plan.passed[i], target++);
  // The rest is closed by the exec (the report's copy with it, once the exec succeeded).
  ::close_range(static_cast<unsigned>(target), ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(plan.program, plan.argv, plan.envp);
  fail_in_child(report);
}

// ChildProcess::spawn with the parent-death signal, for which posix_spawn has no step: fork,
// and exec by hand.
common::Result<pid_t> fork_ending_with_parent(const std::string& name, char* const* argv,
                                              char* const* envp, const SpawnOptions& options,
                                              int out, int err,
                                              const std::vector<common::UniqueFd>& passed) {
  std::filesystem::path program = name;
  if (name.find('/') == std::string::npos) {
    auto found = find_in(path_dirs(), name);
    if (!found) return common::Error{errno_text(ENOENT)};
    program = *found;
  }
  Pipe report;
  if (!report.open()) return common::Error{errno_text(errno)};
  std::vector<int> passed_fds;
  for (const auto& fd : passed) passed_fds.push_back(fd.get());
  const std::string cwd = options.cwd ? options.cwd->string() : std::string();
  ForkPlan plan;
  plan.program = program.c_str();
  plan.argv = argv;
  plan.envp = envp;
  plan.parent = ::getpid();
  plan.new_session = options.new_session;
  plan.out = out;
  plan.err = err;
  plan.out_is_err = options.stderr_to_stdout;
  plan.null_output = options.null_output;
  plan.null_stdin = options.null_stdin;
  plan.cwd = options.cwd ? cwd.c_str() : nullptr;
  plan.passed = passed_fds.data();
  plan.passed_count = passed_fds.size();
  plan.report = report.write;
  const pid_t pid = ::fork();
  if (pid < 0) return common::Error{errno_text(errno)};
  if (pid == 0) exec_ending_with_parent(plan);
  ::close(std::exchange(report.write, -1));
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report.read, &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return common::Error{errno_text(child_errno)};
  }
  return pid;
}

}  // namespace

void keep_from_children(int fd) {
  if (fd < 0) return;
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::optional<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::filesystem::path find_beside_program(std::string_view name, std::string_view built_copy) {
  std::error_code ec;
  if (auto exe = current_exe()) {
    const std::filesystem::path beside = exe->parent_path() / name;
    if (std::filesystem::is_regular_file(beside, ec)) return beside;
  }
  const std::filesystem::path built(built_copy);
  if (!built.empty() && std::filesystem::is_regular_file(built, ec)) return built;
  return {};
}

common::Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                 const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) return common::Error{"empty command line"};
  SpawnAttrs sa;
  Pipe out, err;
  if (options.capture_stdout && !out.open()) return common::Error{errno_text(errno)};
  if (options.capture_stderr && !err.open()) return common::Error{errno_text(errno)};
  if (out.write >= 0) posix_spawn_file_actions_adddup2(&sa.actions_, out.write, STDOUT_FILENO);
  if (err.write >= 0) posix_spawn_file_actions_adddup2(&sa.actions_, err.write, STDERR_FILENO);
  if (out.write >= 0 && options.stderr_to_stdout) {
    posix_spawn_file_actions_adddup2(&sa.actions_, out.write, STDERR_FILENO);
  }
  if (options.null_output) {
    posix_spawn_file_actions_addopen(&sa.actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&sa.actions_, STDOUT_FILENO, STDERR_FILENO);
  }
  if (options.cwd) {
    posix_spawn_file_actions_addchdir_np(&sa.actions_, options.cwd->c_str());
  }
  if (options.null_stdin) {
    posix_spawn_file_actions_addopen(&sa.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // Passed descriptors are first copied above every target number, so that placing one
  // never closes another before it is placed.
  std::vector<common::UniqueFd> passed;
  for (int fd : options.pass_fds) {
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 64);
    if (high < 0) return common::Error{errno_text(errno)};
    passed.emplace_back(high);
  }
  int target = STDERR_FILENO + 1;
  for (const auto& fd : passed) {
    posix_spawn_file_actions_adddup2(&sa.actions_, fd.get(), target++);
  }
  // Libraries (and other threads spawning at the same moment) can hold descriptors without
  // close-on-exec; the child gets stdio and what was passed only.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions_, target);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.attr_, &empty);
  posix_spawnattr_setsigdefault(&sa.attr_, &all);
  posix_spawnattr_setflags(&sa.attr_, flags);

  auto args = argv;
  auto env = merged_environment(options.env, options.unset_env);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  pid_t pid = -1;
  if (options.end_with_parent) {
    auto forked = fork_ending_with_parent(argv[0], c_args.data(), c_env.data(), options, out.write,
                                          err.write, passed);
    if (!forked) return forked.error();
    pid = *forked;
  } else {
    int rc = ::posix_spawnp(&pid, c_args[0], &sa.actions_, &sa.attr_, c_args.data(), c_env.data());
    if (rc != 0) return common::Error{errno_text(rc)};
  }

  ChildProcess child;
  child.pid_ = pid;
  child.new_session_ = options.new_session;
  child.stdout_fd_ = out.take_read();
  child.stderr_fd_ = err.take_read();
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept {
  *this = std::move(other);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !exit_code_) {
      kill();
      wait();
    }
    close_fds();
    pid_ = std::exchange(other.pid_, -1);
    new_session_ = other.new_session_;
    exit_code_ = other.exit_code_;
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    stdout_buffer_ = std::move(other.stdout_buffer_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exit_code_) {
    kill();
    wait();
  }
  close_fds();
}

void ChildProcess::close_fds() {
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
  stdout_fd_ = stderr_fd_ = -1;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (exit_code_ || pid_ <= 0) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_code_ = decode_status(status);
      return exit_code_;
    }
    if (r < 0 && errno != EINTR) {
      exit_code_ = -1;
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int ChildProcess::wait() {
  if (exit_code_ || pid_ <= 0) return exit_code_.value_or(-1);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  exit_code_ = r == pid_ ? decode_status(status) : -1;
  return *exit_code_;
}

void ChildProcess::signal(int signal) {
  if (pid_ <= 0 || exit_code_) return;
  if (new_session_) {
    ::kill(-pid_, signal);
  }
  ::kill(pid_, signal);
}

void ChildProcess::kill() {
  signal(SIGKILL);
}

namespace {

struct ProcState {
  char state = 0;
  pid_t parent = 0;
};

// What /proc says of `pid` now; nothing when it is gone.
std::optional<ProcState> proc_state(const std::filesystem::path& dir) {
  std::ifstream stat(dir / "stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  ProcState out;
  if (!(fields >> out.state >> out.parent)) return std::nullopt;
  return out;
}

// SIGKILL to `pid` while it is a child of `parent`. With `parent` stopped its children's pids
// stay theirs; else one may end, be reaped and its pid go to another process between the look
// and the kill: a pidfd, its parent checked once it is open, reaches only the process seen.
void kill_child_of(pid_t pid, pid_t parent, bool parent_stopped) {
  if (parent_stopped) {
    ::kill(pid, SIGKILL);
    return;
  }
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  const common::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return;
  const auto now = proc_state("/proc/" + std::to_string(pid));
  if (now && now->parent == parent) {
    ::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0);
  }
#endif
}

}  // namespace

void ChildProcess::kill_with_children() {
  if (pid_ <= 0 || exit_code_) return;
  ::kill(pid_, SIGSTOP);
  // The stop is only pending when kill returns: until it takes hold, the child may still start
  // one. Stopped and not reaped, its children stay its own and their pids cannot be reused.
  // One that never reports the stop (traced, held in the kernel) is killed all the same once
  // the bound passes, and so are its children, each only while it is still one of them.
  constexpr auto kStopReportBound = std::chrono::milliseconds(200);
  const auto deadline = std::chrono::steady_clock::now() + kStopReportBound;
  bool stopped = false;
  for (;;) {
    siginfo_t info{};
    const int r =
        ::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WEXITED | WNOWAIT | WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    stopped = r == 0 && info.si_pid != 0 && info.si_code == CLD_STOPPED;
    if (r < 0 || info.si_pid != 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A stop reported before (to whoever waited) reports none again.
  if (!stopped) {
    const auto self = proc_state("/proc/" + std::to_string(pid_));
    stopped = self && self->state == 'T';
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto seen = proc_state(entry.path());
    if (seen && seen->parent == pid_) kill_child_of(std::stoi(name), pid_, stopped);
  }
  kill();
}

common::UniqueFd ChildProcess::take_stdout() {
  stdout_buffer_.clear();
  return common::UniqueFd(std::exchange(stdout_fd_, -1));
}

void ChildProcess::release() {
  pid_ = -1;
  close_fds();
}

std::optional<std::string> ChildProcess::read_stdout_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = stdout_buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = stdout_buffer_.substr(0, nl);
      stdout_buffer_.erase(0, nl + 1);
      return line;
    }
    // A line without an end comes in pieces of the cap, never held whole.
    if (stdout_buffer_.size() >= kReadLineCap) {
      std::string piece = stdout_buffer_.substr(0, kReadLineCap);
      stdout_buffer_.erase(0, kReadLineCap);
      return piece;
    }
    if (stdout_fd_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdout_fd_, POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(stdout_fd_);
      stdout_fd_ = -1;
      if (stdout_buffer_.empty()) return std::nullopt;
      return std::exchange(stdout_buffer_, {});
    }
    stdout_buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

namespace {

// Readable once the child has ended; empty where the kernel cannot make one.
common::UniqueFd exit_notifier(pid_t pid) {
#ifdef SYS_pidfd_open
  return common::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return {};
#endif
}

struct CapturePipe {
  int fd;
  std::string* sink;
  std::uint64_t* dropped;
  bool open;
};

// One read of a pipe poll() reported, kept up to `cap`; closes it at end of file or on an
// error. Whether anything was kept.
bool read_once(CapturePipe& pipe, std::size_t cap) {
  char buf[8192];
  ssize_t got = ::read(pipe.fd, buf, sizeof buf);
  if (got > 0) {
    const auto size = static_cast<std::size_t>(got);
    const std::size_t room = pipe.sink->size() < cap ? cap - pipe.sink->size() : 0;
    const std::size_t kept = std::min(room, size);
    pipe.sink->append(buf, kept);
    *pipe.dropped += size - kept;
    return kept > 0;
  }
  if (got == 0 || errno != EINTR) pipe.open = false;
  return false;
}

// What the pipe holds now, without waiting for more; bounded, so a helper that keeps
// writing cannot hold us.
void take_buffered(CapturePipe& pipe, std::size_t cap) {
  for (int reads = 0; pipe.open && reads < 64; ++reads) {
    pollfd p{pipe.fd, POLLIN, 0};
    int pr = ::poll(&p, 1, 0);
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return;
    read_once(pipe, cap);
  }
}

}  // namespace

common::Result<CapturedRun> run_captured(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout,
                                         std::vector<std::pair<std::string, std::string>> env) {
  SpawnOptions options;
  options.env = std::move(env);
  return run_captured(argv, timeout, std::move(options));
}

common::Result<CapturedRun> run_captured(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout, SpawnOptions options) {
  return run_captured(argv, timeout, std::move(options), CaptureOptions{});
}

common::Result<CapturedRun> run_captured(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout, SpawnOptions options,
                                         const CaptureOptions& capture) {
  const auto& watch = capture.watch;
  options.capture_stdout = true;
  options.capture_stderr = true;
  options.null_stdin = true;
  auto child = ChildProcess::spawn(argv, options);
  if (!child) return child.error();
  CapturedRun run;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const common::UniqueFd exited = exit_notifier(child->pid());
  // Without an exit notifier the child is looked at this often.
  constexpr long kCheckEveryMs = 20;
  CapturePipe pipes[2] = {{child->stdout_fd(), &run.stdout_text, &run.stdout_dropped, true},
                          {child->stderr_fd(), &run.stderr_text, &run.stderr_dropped, true}};
  for (;;) {
    if (auto code = child->try_wait()) {
      run.exit_code = *code;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      run.timed_out = true;
      if (capture.end) {
        capture.end(*child);
      } else {
        child->kill();
      }
      run.exit_code = child->wait();
      break;
    }
    pollfd p[3];
    CapturePipe* which[3] = {nullptr, nullptr, nullptr};
    nfds_t n = 0;
    for (auto& pipe : pipes) {
      if (!pipe.open) continue;
      p[n] = {pipe.fd, POLLIN, 0};
      which[n++] = &pipe;
    }
    if (exited) p[n++] = {exited.get(), POLLIN, 0};
    const long wait_ms = exited ? left : std::min(left, kCheckEveryMs);
    int pr = ::poll(p, n, static_cast<int>(wait_ms));
    if (pr < 0 && errno != EINTR) return common::Error{errno_text(errno)};
    bool grew = false;
    for (nfds_t k = 0; pr > 0 && k < n; ++k) {
      if (which[k] && p[k].revents != 0) grew = read_once(*which[k], capture.cap) || grew;
    }
    if (grew && watch) watch(run);
  }
  for (auto& pipe : pipes) take_buffered(pipe, capture.cap);
  if (watch) watch(run);
  return run;
}

common::Result<pid_t> spawn_detached(const std::vector<std::string>& argv) {
  auto child = ChildProcess::spawn(argv, SpawnOptions{});
  if (!child) return child.error();
  pid_t pid = child->pid();
  child->release();
  return pid;
}

common::Status open_with_default_handler(const std::string& target) {
  SpawnOptions options;
  options.null_stdin = true;
  auto child = ChildProcess::spawn({"xdg-open", target}, options);
  if (!child) return child.error();
  // Reaped by a short-lived thread so no zombie is left behind.
  std::thread([c = std::move(*child)]() mutable { c.wait(); }).detach();
  return {};
}

}  // namespace platform
