/*
 * Starts commands inside the app's sandbox, either run to completion with captured output or kept
 * running with output handed to the caller. prepare checks the program and builds the contained
 * command line and environment. run_to_completion hands that to the platform's captured run under
 * a time limit. start_kept spawns it and keeps the child in a State shared with an optional limit
 * thread; State is touched only under its mutex, and its ended flag keeps end_child from running
 * twice.
 */
#include "base/supervision/sandboxed_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>

#include "base/agent_platform/agent_paths.h"
#include "base/logging.h"
#include "base/supervision/end_child.h"
#include "base/supervision/gateway_sandbox.h"
#include "base/supervision/sandbox_layout.h"
#include "platform/path_search.h"
#include "platform/process.h"

namespace base {

namespace {

namespace fs = std::filesystem;

struct Prepared {
  SandboxedCommand command;  // holds the seccomp descriptor until the spawn
  platform::SpawnOptions options;
  ChildKind kind = ChildKind::Plain;
};

common::Result<Prepared> prepare(const SandboxedRun& run, OutputWay output) {
  if (run.argv.empty() || run.argv.front().empty()) return common::Error{"empty command line"};
  // A program that cannot start fails here as it would outside, not as a sandbox's exit code.
  const std::string& program = run.argv.front();
  const fs::path path(program);
  // A name with a slash is checked as a file; a bare name is searched for along the PATH folders.
  const bool found = path.has_parent_path()
                         ? platform::is_executable_file(path)
                         : platform::find_in(platform::path_dirs(), program).has_value();
  if (!found) return common::Error{"cannot start " + program, "not found or not executable"};

  Prepared out;
  out.command = run.role == SandboxRole::Gateway
                    ? contained_gateway(run.argv, run.writable, output)
                    : contained_agent_tool(run.role, run.argv, run.install_folder, output);
  // With only_contained set, an uncontained command fails with kNotContained and the containment's
  // reason instead of starting.
  if (run.only_contained && !out.command.containment.contained) {
    return common::Error{kNotContained, out.command.containment.reason};
  }
  out.kind = out.command.containment.sandboxed ? ChildKind::Sandbox : ChildKind::Plain;
  EnvVars additions = run.env;
  // The app's own cache: neither the user's ~/.npm nor the agent's.
  if (run.role == SandboxRole::Npm) {
    additions.emplace_back("npm_config_cache", path_text(app_npm_cache_dir()));
  }
  // The agent's own caches, also for the tools that find theirs by these and not by ~/.cache.
  if (run.role == SandboxRole::Gateway) {
    additions.emplace_back("XDG_CACHE_HOME", path_text(agent_xdg_cache(agent_cache_dir())));
    additions.emplace_back("npm_config_cache", path_text(agent_npm_cache(agent_cache_dir())));
  }
  auto env = child_environment(std::move(additions));
  out.options.env = std::move(env.set);
  out.options.unset_env = std::move(env.unset);
  out.options.null_stdin = true;
  if (!run.cwd.empty()) out.options.cwd = run.cwd;
  if (out.command.seccomp) out.options.pass_fds = {out.command.seccomp.get()};
  return out;
}

// Whole seconds, rounded down: 1500 ms gives "1 s".
std::string seconds_text(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

}  // namespace

common::Result<RunResult> run_to_completion(const SandboxedRun& run, const RunWatch& watch) {
  // A run without a positive limit is refused, so a captured run cannot wait forever.
  if (run.limit <= std::chrono::milliseconds::zero()) {
    return common::Error{"cannot start a run to completion without a time limit"};
  }
  auto prepared = prepare(run, OutputWay::BubblewrapStdio);
  if (!prepared) return prepared.error();
  platform::CaptureOptions capture;
  if (watch) {
    capture.watch = [&watch](const platform::CapturedRun& so_far) {
      watch(so_far.stdout_text, so_far.stderr_text);
    };
  }
  capture.end = [kind = prepared->kind](platform::ChildProcess& child) { end_child(child, kind); };
  auto ran = platform::run_captured(prepared->command.argv, run.limit, std::move(prepared->options),
                                    capture);
  if (!ran) return ran.error();
  // A timed-out run is still returned, with timed_out set and the output that was caught, after
  // this note in the log.
  if (ran->timed_out) {
    log()->info("{} ran past its time limit of {} and was ended", run.argv.front(),
                seconds_text(run.limit));
  }
  return RunResult{ran->exit_code, std::move(ran->stdout_text), std::move(ran->stderr_text),
                   ran->timed_out, ran->stdout_dropped,         ran->stderr_dropped};
}

// Lives on the heap so its address stays put when KeptChild moves: the limit thread holds a raw
// pointer to it.
struct KeptChild::State {
  explicit State(platform::ChildProcess c) : child(std::move(c)) {}

  std::mutex mutex;
  std::condition_variable_any wake;
  platform::ChildProcess child;
  ChildKind kind = ChildKind::Plain;
  Containment containment;
  std::string program;
  bool at_limit = false;
  bool ended = false;
  common::UniqueFd output;  // until the caller takes it
};

KeptChild::KeptChild(std::unique_ptr<State> state, pid_t pid)
    : state_(std::move(state)), pid_(pid) {}

KeptChild::KeptChild(KeptChild&& other) noexcept
    : state_(std::move(other.state_)),
      pid_(std::exchange(other.pid_, -1)),
      limit_watch_(std::move(other.limit_watch_)) {}

KeptChild& KeptChild::operator=(KeptChild&& other) noexcept {
  if (this != &other) {
    // Ending our child first sets ended and wakes our limit thread, so the join inside the jthread
    // assignment returns at once.
    end();
    limit_watch_ = std::move(other.limit_watch_);  // ours is stopped and joined first
    state_ = std::move(other.state_);
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

KeptChild::~KeptChild() {
  // The thread is stopped and joined before end() so nothing touches State after this object is
  // gone.
  if (limit_watch_.joinable()) {
    limit_watch_.request_stop();
    limit_watch_.join();
  }
  end();
}

const Containment& KeptChild::containment() const {
  return state_->containment;
}

std::optional<int> KeptChild::try_wait() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return state_->child.try_wait();
}

bool KeptChild::ended_at_limit() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->at_limit;
}

void KeptChild::end() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // ended is set whether or not this call did the ending, and the limit thread is woken after
    // the lock is released so it can see it.
    if (!state_->ended) end_child(state_->child, state_->kind);
    state_->ended = true;
  }
  state_->wake.notify_all();
}

void KeptChild::watch_limit(std::chrono::milliseconds limit) {
  limit_watch_ = std::jthread([state = state_.get(), limit](std::stop_token stop) {
    std::unique_lock lock(state->mutex);
    // True only when end() set ended first; a stop request or the limit passing returns false.
    if (state->wake.wait_for(lock, stop, limit, [state] { return state->ended; })) return;
    // A stop request, or a child that has already exited, leaves it alone; only a live child at
    // its limit is marked and ended.
    if (stop.stop_requested() || state->child.try_wait()) return;
    log()->info("{} ran past its time limit of {} and was ended", state->program,
                seconds_text(limit));
    state->at_limit = true;
    end_child(state->child, state->kind);
    state->ended = true;
  });
}

common::UniqueFd KeptChild::take_output() {
  if (!state_) return {};
  return std::move(state_->output);
}

common::Result<KeptChild> start_kept(const SandboxedRun& run) {
  auto prepared = prepare(run, OutputWay::HandedToCommand);
  if (!prepared) return prepared.error();
  auto& options = prepared->options;
  common::UniqueFd output;
  common::UniqueFd output_end;  // ours until the spawn, then the command's alone
  // With an output descriptor, the command writes into a pipe of our own and the spawn's own
  // output is nulled; otherwise stdout is captured with stderr merged in.
  if (prepared->command.output_fd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return common::Error{"cannot make the output pipe", std::strerror(errno)};
    }
    output = common::UniqueFd(fds[0]);
    output_end = common::UniqueFd(fds[1]);
    options.null_output = true;
    options.pass_fds.push_back(output_end.get());
  } else {
    options.capture_stdout = true;
    options.stderr_to_stdout = true;
  }
  auto child = platform::ChildProcess::spawn(prepared->command.argv, options);
  if (!child) return child.error();
  // Dropping our write end after the spawn lets the reader see end of file once the command and
  // whatever inherited the end have closed it.
  output_end.reset();
  const pid_t pid = child->pid();
  if (!output) output = child->take_stdout();
  auto state = std::make_unique<KeptChild::State>(std::move(*child));
  state->kind = prepared->kind;
  state->containment = prepared->command.containment;
  state->program = run.argv.front();
  state->output = std::move(output);
  KeptChild kept(std::move(state), pid);
  // A zero or negative limit starts no thread, so the child runs until end() or the object's
  // destruction.
  if (run.limit > std::chrono::milliseconds::zero()) kept.watch_limit(run.limit);
  return kept;
}

}  // namespace base
