/*
 * Registers, removes and queries the login-autostart entry for the running executable through the
 * platform layer; each outcome is only logged, and no failure reaches the caller.
 */
#include "commands/desktop_integration/autostart.h"

#include <filesystem>

#include "commands/desktop_integration/logging.h"
#include "common/log.h"
#include "platform/autostart.h"
#include "platform/process.h"

namespace commands {

using desktop_integration::log;

void register_autostart() {
  auto exe = platform::current_exe().value_or(std::filesystem::path());
  std::error_code ec;
  if (exe.empty() || !std::filesystem::exists(exe, ec)) {
    log()->warn("register_autostart: current exe path does not exist");
    return;
  }
  if (auto written = platform::write_autostart_entry(exe); !written) {
    log()->warn("register_autostart: reg add error: {}", common::chained_text(written.error()));
    return;
  }
  log()->info("register_autostart: Quenmarle registered for boot ({})", exe.string());
}

void unregister_autostart() {
  (void)platform::remove_autostart_entry();
  log()->info("unregister_autostart: Quenmarle removed from boot registry");
}

bool autostart_enabled() {
  return platform::autostart_entry_exists();
}

}  // namespace commands
