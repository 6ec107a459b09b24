#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace platform {

// Marks a descriptor close-on-exec, for handles made by libraries that do not.
void keep_from_children(int fd);

// Path of the running executable; nothing when the system cannot say.
std::optional<std::filesystem::path> current_exe();

// A file shipped beside the running program, else the build's copy (tests run from elsewhere);
// empty when neither is a regular file.
std::filesystem::path find_beside_program(std::string_view name, std::string_view built_copy);

struct SpawnOptions {
  // Extra or replaced environment variables; the rest is inherited.
  std::vector<std::pair<std::string, std::string>> env;
  bool capture_stdout = false;
  bool capture_stderr = false;
  // Null device for stdin (else inherited).
  bool null_stdin = false;
  // Own session (and process group), so the child outlives us and can be killed as a group.
  bool new_session = true;
  // Inherited variables the child must not see.
  std::vector<std::string> unset_env;
  // Working folder of the child (else ours).
  std::optional<std::filesystem::path> cwd;
  // With capture_stdout: stderr goes into the same pipe, in write order.
  bool stderr_to_stdout = false;
  // Stdout and stderr on the null device (an output passed as a descriptor of its own).
  bool null_output = false;
  // Descriptors the child gets as 3, 4, ... in this order (all others are closed).
  std::vector<int> pass_fds;
  // Killed (SIGKILL) as soon as the thread that started it ends, however that happens (the
  // process killed, its display gone): for a helper that must never outlive us. Start it from
  // a thread that lives as long as the child should (the main thread for a program-long one).
  bool end_with_parent = false;
};

// A child process started with an argv array (no shell); it inherits no descriptor but its
// stdio. Always reaped: the destructor kills the child's group and waits when it is still
// running.
class ChildProcess {
 public:
  static common::Result<ChildProcess> spawn(const std::vector<std::string>& argv,
                                            const SpawnOptions& options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Read ends of the captured pipes (-1 when not captured). Owned by this object.
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  // Hands the captured stdout's read end to the caller (empty when not captured).
  common::UniqueFd take_stdout();

  // Waits up to `timeout` for the child to end; its exit code (128 + signal when killed).
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // Its exit code when it has ended, without waiting.
  std::optional<int> try_wait() { return wait_for(std::chrono::milliseconds(0)); }
  int wait();
  // Sends `signal` to the child's whole group (or the child alone when it shares our group).
  void signal(int signal);
  // signal(SIGKILL).
  void kill();
  // kill(), after SIGKILL to each process the child started that has left its group (a
  // sandbox's init); the child is stopped first, so none can start or be orphaned meanwhile.
  // A child that never reports the stop is waited for only briefly; its children, whose pids
  // it may reap and the system reuse meanwhile, are killed only through a pidfd that is
  // checked to be still theirs.
  void kill_with_children();
  // Gives up ownership: the child keeps running and is no longer killed or waited for here.
  void release();

  // Reads one line from captured stdout, waiting up to `timeout`; nothing at end of file. A
  // longer line comes in pieces of kReadLineCap bytes.
  std::optional<std::string> read_stdout_line(std::chrono::milliseconds timeout);

 private:
  ChildProcess() = default;
  void close_fds();

  pid_t pid_ = -1;
  bool new_session_ = false;
  std::optional<int> exit_code_;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string stdout_buffer_;
};

inline constexpr std::size_t kReadLineCap = 64 * 1024;

// What a run keeps of each output stream; the rest is counted and dropped.
inline constexpr std::size_t kCaptureCap = std::size_t{1} << 20;

struct CapturedRun {
  int exit_code = -1;  // 128 + signal when killed
  bool timed_out = false;
  std::string stdout_text;  // at most the cap
  std::string stderr_text;
  std::uint64_t stdout_dropped = 0;  // bytes past the cap
  std::uint64_t stderr_dropped = 0;
  bool cut() const { return stdout_dropped > 0 || stderr_dropped > 0; }
};

// Runs `argv` in its own process group with stdin from the null device, collecting both
// outputs up to the cap; at `timeout` the whole group is killed. Always reaped.
common::Result<CapturedRun> run_captured(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout,
                                         std::vector<std::pair<std::string, std::string>> env = {});
// The same with the caller's spawn options; capture and stdin are set here.
common::Result<CapturedRun> run_captured(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout, SpawnOptions options);

// Called while the run goes on with what its outputs hold so far, whenever that grew (and once
// more at its end): for output that matters before the child ends.
using OutputWatch = std::function<void(const CapturedRun& so_far)>;

struct CaptureOptions {
  std::size_t cap = kCaptureCap;  // per stream
  OutputWatch watch;
  // Ends the child at the time limit and reaps it; without it the group is killed.
  std::function<void(ChildProcess&)> end;
};
common::Result<CapturedRun> run_captured(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout, SpawnOptions options,
                                         const CaptureOptions& capture);

// Starts `argv` detached from us (own session, stdio inherited) and returns its pid.
common::Result<pid_t> spawn_detached(const std::vector<std::string>& argv);

// Opens a link in the user's default handler (xdg-open); does not wait for it.
common::Status open_with_default_handler(const std::string& target);

}  // namespace platform
