#pragma once

#include <filesystem>
#include <memory>

#include "platform/process.h"

namespace shell::gtk {

// A D-Bus session bus of the application's own, for where no desktop session provides one.
// GTK's accessibility bridge otherwise has one started for it (through the X display), with
// the accessibility bus and registry behind it, and all of them outlive the application. This
// bus and everything it started end with this object, and with the application when it is
// killed (the daemon gets the parent-death signal; what it started ends with its bus).
class SessionBus {
 public:
  SessionBus(platform::ChildProcess daemon, std::filesystem::path dir);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

 private:
  platform::ChildProcess daemon_;
  std::filesystem::path dir_;
};

// When the session has no bus (no DBUS_SESSION_BUS_ADDRESS, no $XDG_RUNTIME_DIR/bus), starts
// one and points this process's environment at it; null when the session has one or a bus
// cannot be started (then GTK goes on as before). Before any GTK or GIO call.
std::unique_ptr<SessionBus> start_session_bus_if_missing();

}  // namespace shell::gtk
