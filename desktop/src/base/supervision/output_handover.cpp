/*
 * Checks, from a shell run in a sandbox laid out with the gateway's seccomp and output
 * descriptors, that the app's output pipe reaches nothing there but the command. The pipe is told
 * apart by its inode. The shell writes where pid 1's descriptors 1 and 2 and every readable
 * descriptor under /proc point, and that report comes back through the pipe's read end.
 * probe_output_handover judges it line by line once the sandbox has ended.
 */
#include "base/supervision/output_handover.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>
#include <string>

#include "common/unique_fd.h"
#include "platform/process.h"

namespace base {

namespace {

constexpr int kSeccompFd = 3;
constexpr int kOutputFd = 4;
constexpr std::size_t kReportCap = 64 * 1024;

// Written to a file first: a helper the shell starts must not hold the pipe while it looks.
// The shell itself is shielded by the library, as the gateway is.
constexpr const char* kLook =
    "{ for f in /proc/1/fd/1 /proc/1/fd/2; do echo \"first $(readlink \"$f\")\"; done; "
    "for f in /proc/[0-9]*/fd/*; do t=$(readlink \"$f\") && echo \"open $t\"; done; "
    "} >/tmp/.qm-descriptors 2>/dev/null; cat /tmp/.qm-descriptors";

// What the command sent up to the cap, within the time limit.
std::string read_report(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string text;
  char buf[8192];
  // Each poll waits only for what is left until the deadline, clamped into poll's int
  // milliseconds; once the deadline has passed it waits 0 ms and the loop ends when nothing is
  // ready.
  while (text.size() < kReportCap) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready =
        ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buf, static_cast<std::size_t>(got));
  }
  // The last read can pass the cap by up to 8191 bytes, trimmed here.
  return text.substr(0, kReportCap);
}

}  // namespace

platform::SandboxProbe probe_output_handover(const std::filesystem::path& bwrap,
                                             const std::filesystem::path& library,
                                             std::chrono::milliseconds timeout) {
  const std::string open_pipe = "the agent could write into the gateway's output: ";
  auto seccomp = platform::seccomp_program();
  if (!seccomp) return {false, open_pipe + common::chained_text(seccomp.error())};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return {false, open_pipe + "cannot make a pipe: " + std::strerror(errno)};
  }
  common::UniqueFd read_end(fds[0]), write_end(fds[1]);
  struct stat st {};
  if (::fstat(read_end.get(), &st) != 0) {
    return {false, open_pipe + "cannot read the pipe's inode: " + std::strerror(errno)};
  }
  // readlink shows a pipe descriptor as pipe:[inode], for inode 12345 "pipe:[12345]", the form the
  // report's open lines are compared with.
  const std::string ours = "pipe:[" + std::to_string(st.st_ino) + "]";

  platform::SandboxSpec spec;
  spec.bwrap = bwrap;
  spec.nodump_library = library;
  spec.seccomp_fd = kSeccompFd;
  spec.output_fd = kOutputFd;
  platform::SpawnOptions options;
  options.null_stdin = true;
  options.null_output = true;
  options.pass_fds = {seccomp->get(), write_end.get()};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto child = platform::ChildProcess::spawn(platform::sandbox_argv(spec, {"/bin/sh", "-c", kLook}),
                                             options);
  if (!child) return {false, open_pipe + "the check could not start: " + child.error().message};
  // Our copy of the write end is closed so read_report sees end of file once the sandbox's copies
  // are gone, instead of waiting out the deadline.
  write_end.reset();
  const std::string report = read_report(read_end.get(), deadline);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // The wait gets what is left of the same deadline, so `timeout` bounds the start, the report and
  // the exit together.
  if (!child->wait_for(std::max(left, std::chrono::milliseconds::zero()))) {
    child->kill_with_children();
    child->wait();
    return {false, open_pipe + "the check did not end within the time limit"};
  }

  // The shell's first loop prints exactly two first lines, for pid 1's descriptors 1 and 2.
  int first_lines = 0;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("first ")) {
      ++first_lines;
      if (line != "first /dev/null") {
        return {false, open_pipe + "bubblewrap's first process holds " + line.substr(6) +
                           " as its output instead of the null device"};
      }
    } else if (line == "open " + ours) {
      return {false, open_pipe + "a process in the sandbox holds the app's output pipe"};
    }
  }
  // Nothing came: the library did not hand the pipe to the command.
  if (first_lines != 2) {
    return {false, open_pipe + library.string() + " did not hand the output to the command"};
  }
  return {true, {}};
}

}  // namespace base
