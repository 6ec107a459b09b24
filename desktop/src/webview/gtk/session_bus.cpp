#include "webview/gtk/session_bus.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <system_error>

#include "common/log.h"
#include "webview/logging.h"

namespace shell::gtk {

namespace {

bool session_has_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

SessionBus::SessionBus(platform::ChildProcess daemon, std::filesystem::path dir)
    : daemon_(std::move(daemon)), dir_(std::move(dir)) {}

SessionBus::~SessionBus() {
  // The daemon's process group holds whatever it started (the accessibility bus launcher, its
  // bus and the registry).
  daemon_.kill();
  daemon_.wait();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::unique_ptr<SessionBus> start_session_bus_if_missing() {
  if (session_has_bus()) return nullptr;
  // A socket in a folder of ours (0700), not an abstract one every local process could reach.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quenmarle-bus-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    log()->warn("no session bus, and no folder for one of our own");
    return nullptr;
  }
  std::filesystem::path dir = pattern;
  platform::SpawnOptions options;
  options.capture_stdout = true;
  options.null_stdin = true;
  // The destructor does not run when the app is killed or loses its display.
  options.end_with_parent = true;
  auto daemon =
      platform::ChildProcess::spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--address=unix:dir=" + dir.string(), "--print-address=1"},
                                    options);
  std::error_code ec;
  if (!daemon) {
    log()->warn("no session bus, and dbus-daemon could not start: {}",
                common::chained_text(daemon.error()));
    std::filesystem::remove_all(dir, ec);
    return nullptr;
  }
  auto address = daemon->read_stdout_line(std::chrono::seconds(10));
  if (!address || address->empty()) {
    log()->warn("no session bus, and dbus-daemon gave no address");
    daemon->kill();
    daemon->wait();
    std::filesystem::remove_all(dir, ec);
    return nullptr;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  log()->info("no session bus: started one of our own for this run");
  return std::make_unique<SessionBus>(std::move(*daemon), std::move(dir));
}

}  // namespace shell::gtk
