/*
 * Checks whether a probe program run inside the bubblewrap sandbox, under its seccomp filter, can
 * reach abstract Unix sockets that this process opens outside it. find_socket_probe locates the
 * probe beside the running program. probe_unix_sockets opens a stream listener and a datagram
 * listener under fresh random names and runs the probe in the sandbox with both names as
 * arguments. It then drains both listeners and reads the probe's exit code and output. The result
 * is a pass flag, or a failure whose reason always starts with the same "could reach" prefix.
 */
#include "platform/socket_probe.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <system_error>

#include "common/result.h"
#include "platform/process.h"
#include "platform/unix_listener.h"

namespace platform {

namespace fs = std::filesystem;

fs::path find_socket_probe() {
#ifdef QM_BUILD_SOCKET_PROBE
  return find_beside_program(kSocketProbeName, QM_BUILD_SOCKET_PROBE);
#else
  return find_beside_program(kSocketProbeName, {});
#endif
}

SandboxProbe probe_unix_sockets(const fs::path& bwrap, const fs::path& probe,
                                std::chrono::milliseconds timeout) {
  const std::string reachable = "the agent could reach Unix sockets outside the sandbox: ";
  std::error_code ec;
  // An empty path means find_socket_probe found nothing, and that is reported as a failure rather
  // than as a pass.
  if (probe.empty()) return {false, reachable + kSocketProbeName + " is not beside the program"};
  if (!fs::is_regular_file(probe, ec)) return {false, reachable + probe.string() + " is not there"};
  const std::string stream_name = UnixListener::fresh_name();
  const std::string datagram_name = UnixListener::fresh_name();
  auto stream = UnixListener::listen(stream_name, UnixListener::Kind::Stream);
  auto datagram = UnixListener::listen(datagram_name, UnixListener::Kind::Datagram);
  // If either listener failed to open, the check ends as a failure, because a listener that is not
  // there could not notice a connection.
  for (const auto* listener : {&stream, &datagram}) {
    if (!*listener) {
      return {false,
              reachable + "the check could not start: " + common::chained_text(listener->error())};
    }
  }
  auto program = seccomp_program();
  if (!program) return {false, reachable + common::chained_text(program.error())};
  SandboxSpec spec;
  spec.bwrap = bwrap;
  spec.seccomp_fd = 3;
  // Where it lies, also under the real /tmp.
  spec.binds = {{probe.parent_path(), Access::ReadOnly}};
  SpawnOptions options;
  options.pass_fds = {program->get()};
  auto run = run_captured(sandbox_argv(spec, {probe.string(), stream_name, datagram_name}), timeout,
                          options);
  // Looked at in any case, so that a connection that did arrive is never missed.
  const bool stream_arrived = stream->reached();
  const bool datagram_arrived = datagram->reached();
  const bool arrived = stream_arrived || datagram_arrived;
  if (!run) return {false, reachable + "the check could not start: " + run.error().message};
  if (run->timed_out) return {false, reachable + "the check did not end within the time limit"};
  // Exit code 1 from the probe counts as reached even when neither listener saw anything. Each
  // probe output line ending in ": reached" names a way in.
  if (arrived || run->exit_code == 1) {
    std::string ways;
    std::istringstream lines(run->stdout_text);
    for (std::string line; std::getline(lines, line);) {
      if (line.ends_with(": reached")) {
        // The 9 is the length of ": reached", so a line "stream: reached" adds "stream" to the
        // comma-separated list.
        ways += (ways.empty() ? "" : ", ") + line.substr(0, line.size() - 9);
      }
    }
    return {false, reachable + "an abstract socket of the app's own answered from inside" +
                       (ways.empty() ? std::string() : " (" + ways + ")")};
  }
  // A pass needs both exit code 0 and "reached none" in stdout. Anything else is reported with at
  // most 300 characters of stderr, trailing newlines stripped and inner ones turned to spaces, so
  // the reason stays on one line.
  if (run->exit_code != 0 || run->stdout_text.find("reached none") == std::string::npos) {
    std::string said = run->stderr_text.substr(0, 300);
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    std::replace(said.begin(), said.end(), '\n', ' ');
    return {false, reachable + "the check did not run (exit code " +
                       std::to_string(run->exit_code) + (said.empty() ? "" : ": " + said) + ")"};
  }
  return {true, {}};
}

}  // namespace platform
