/*
 * Finds and removes what competes with the managed gateway and service: listeners on their ports,
 * agent CLI processes outside the tracked gateway, the agent platform's own user units and
 * autostart entries, and a standalone gateway setting in its config file. configured_ports lists
 * the service, gateway and gateway + 2 ports in the form kill_orphans_on_ports takes. Each kill
 * goes through platform::kill_own_process, after this process or the tracked gateway tree has been
 * excluded. The orchestration mode is kept in a small gateway_mode file in the app data folder,
 * and setting it also disables the platform's gateway unit.
 */
#include "base/ports/port_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/agent_platform/agent_file.h"
#include "base/agent_platform/agent_platform.h"
#include "base/logging.h"
#include "base/ports/gateway_probes.h"
#include "base/service/service_connection.h"
#include "base/supervision/gateway_state.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/text.h"
#include "common/velmoran_config.h"
#include "platform/agent_autostart.h"
#include "platform/app_folders.h"
#include "platform/port_owners.h"

namespace base {

namespace {

// The platform's user unit for its own gateway; disabling this unit is all that
// disable_gateway_scheduled_task does.
constexpr const char* kGatewayUnit = "dravimor-gateway.service";

}  // namespace

// process_name becomes JSON null when it is unknown, so both keys are always present.
common::Json to_json(const PortProcess& process) {
  return common::Json{
      {"pid", process.pid},
      {"process_name", process.process_name ? common::Json(*process.process_name) : nullptr}};
}

std::optional<PortProcess> find_port_listeners(std::uint16_t port) {
  auto owner = platform::find_port_owner(port);
  if (!owner) return std::nullopt;
  // The pid is carried as decimal text, and an empty process name from the platform lookup is
  // stored as absent rather than as an empty string.
  PortProcess out{std::to_string(owner->pid), std::nullopt};
  if (!owner->process_name.empty()) out.process_name = owner->process_name;
  return out;
}

bool kill_port_listener(std::uint16_t port, const char* who) {
  auto listener = find_port_listeners(port);
  if (!listener) return false;
  // The text is parsed back; a pid that cannot be parsed, or this process's own pid, is never
  // killed and gives false.
  auto pid = platform::parse_pid(listener->pid);
  if (!pid || *pid == ::getpid()) return false;
  log()->info("{}: killing PID {} ({}) on port {}", who, *pid,
              listener->process_name.value_or("unknown"), port);
  return platform::kill_own_process(*pid);
}

void kill_orphans_on_ports(const std::vector<std::uint16_t>& ports) {
  // Each port is tried on its own and the result is ignored; a port with no listener is simply
  // passed over.
  for (auto port : ports) (void)kill_port_listener(port, "kill_orphans_on_ports");
}

std::vector<std::uint16_t> configured_ports() {
  std::vector<std::uint16_t> ports;
  if (auto config = common::load_velmoran_config(velmoran_config_path())) {
    // A config that is missing or cannot be read leaves the service port out; the configured value
    // is narrowed to 16 bits as read.
    ports.push_back(static_cast<std::uint16_t>(config->port));
  }
  const auto gateway = gateway_port();
  ports.push_back(gateway);
  // gateway + 2 is the browser-control port (18789 + 2 = 18791 at the default), and the bound
  // keeps the sum from wrapping past 65535.
  if (gateway <= 65533) ports.push_back(static_cast<std::uint16_t>(gateway + 2));
  return ports;
}

void kill_rogue_dravimor() {
  // The tracked gateway's pid, if there is one, is passed to the process search and is also used
  // to spare that process's descendants.
  auto tracked = gateway_child_pid();
  // Matched by the managed CLI's own paths, never by a bare program name.
  std::vector<std::string> programs;
  auto cli = agent_home_dir() / "cli" / "node_modules";
  programs.push_back((cli / ".bin" / "dravimor").string());
  programs.push_back((cli / "dravimor" / "dravimor.mjs").string());
  // The same paths through the user's own links above the home; a link the agent planted
  // below it is never resolved, or it could name any program the user runs.
  std::error_code ec;
  // canonical resolves links in the home path itself; when the result differs from the plain path,
  // the resolved spellings are matched as well.
  auto real = std::filesystem::canonical(agent_home_dir(), ec);
  if (!ec && real != agent_home_dir()) {
    const auto real_cli = real / "cli" / "node_modules";
    programs.push_back((real_cli / ".bin" / "dravimor").string());
    programs.push_back((real_cli / "dravimor" / "dravimor.mjs").string());
  }
  int killed = 0;
  for (pid_t pid : platform::find_processes_running(programs, tracked)) {
    // Our gateway runs under its sandbox's process: not a rogue one.
    if (tracked && platform::descends_from(pid, *tracked)) continue;
    log()->info("kill_rogue_dravimor: killing unmanaged dravimor PID={}", pid);
    if (platform::kill_own_process(pid)) ++killed;
  }
  if (killed > 0) log()->info("kill_rogue_dravimor: killed {} rogue dravimor process(es)", killed);
}

void disable_gateway_scheduled_task() {
  // Logs only when the platform call reports that the unit was disabled.
  if (platform::set_user_unit_enabled(kGatewayUnit, false)) {
    log()->info("disable_gateway_scheduled_task: disabled '{}' user unit", kGatewayUnit);
  }
}

void suppress_dravimor_autostart() {
  disable_gateway_scheduled_task();
  // Results are ignored and the closing line is logged whatever each call returned; the gateway
  // unit is disabled here a second time.
  for (const char* unit : {"dravimor.service", "dravimor-gateway.service"}) {
    (void)platform::set_user_unit_enabled(unit, false);
  }
  for (const char* entry : {"Dravimor", "dravimor", "Dravimor Gateway", "dravimor-gateway"}) {
    (void)platform::disable_autostart_entry(entry);
  }
  log()->info("suppress_dravimor_autostart: disabled all known Dravimor auto-start mechanisms");
}

void disable_standalone_dravimor_gateway() {
  auto path = agent_home_dir() / ".dravimor" / "dravimor.json";
  common::FileFault fault = common::FileFault::None;
  auto file = open_agent_file(path, &fault);
  // A missing file leaves nothing to change; any other open fault is carried into the read result
  // and logged as a read failure.
  if (!file && fault == common::FileFault::Missing) return;
  struct stat st {};
  auto text = file ? common::read_capped(file->get(), path, kAgentFileMaxBytes)
                   : common::Result<std::string>(file.error());
  if (!text) {
    log()->warn("disable_standalone_dravimor_gateway: read failed: {}",
                common::chained_text(text.error()));
    return;
  }
  common::Json doc;
  try {
    doc = common::Json::parse(*text);
  } catch (const common::Json::exception& e) {
    log()->warn("disable_standalone_dravimor_gateway: parse failed: {}", e.what());
    return;
  }
  // A file that is not an object, or that holds no gateway object, is left untouched.
  if (!doc.is_object()) return;
  auto gateway = doc.find("gateway");
  if (gateway == doc.end() || !gateway->is_object()) return;
  bool changed = false;
  auto port = gateway->find("port");
  // The port is rewritten unless it is already the integer 0, so a float, a string or a missing
  // port is replaced too.
  if (port == gateway->end() || !port->is_number_integer() || *port != 0) {
    (*gateway)["port"] = 0;
    changed = true;
  }
  auto bind = gateway->find("bind");
  // Likewise bind must be exactly the string "loopback"; when both values already match, nothing
  // is written.
  if (bind == gateway->end() || !bind->is_string() || *bind != "loopback") {
    (*gateway)["bind"] = "loopback";
    changed = true;
  }
  if (!changed) return;
  // The file may hold the platform's own tokens: it keeps the mode it had.
  const mode_t mode = ::fstat(file->get(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  // The whole document is written back pretty-printed, so other keys survive but the formatting of
  // the file may change.
  if (auto written = write_agent_file(path, common::to_pretty(doc), mode); !written) {
    log()->warn("disable_standalone_dravimor_gateway: write failed: {}",
                common::chained_text(written.error()));
    return;
  }
  log()->info(
      "disable_standalone_dravimor_gateway: neutered .dravimor/dravimor.json gateway (port=0)");
}

std::string get_gateway_orchestration_mode() {
  auto text = common::read_file(platform::app_data_dir() / "gateway_mode");
  // A missing or unreadable file, or one that is not valid UTF-8, means the default "controlled".
  if (!text || !common::is_valid_utf8(*text)) return "controlled";
  const std::string mode(common::trim_ascii_space(*text));
  // "supervised" is read as "controlled"; any other trimmed text, "manual" included, is returned
  // as stored.
  return mode == "supervised" ? "controlled" : mode;
}

common::Status set_gateway_orchestration_mode(const std::string& mode) {
  if (mode != "manual" && mode != "controlled") {
    return common::Error{"Invalid gateway mode: '" + mode + "'. Must be 'manual' or 'controlled'."};
  }
  std::error_code ec;
  // A failure here is ignored, and the atomic write below then fails and reports it.
  std::filesystem::create_directories(platform::app_data_dir(), ec);
  if (auto w = common::write_file_atomic(platform::app_data_dir() / "gateway_mode", mode); !w) {
    return common::caused_by("Failed to write gateway_mode", w.error());
  }
  log()->info("set_gateway_orchestration_mode: {}", mode);
  // The platform's own unit would start an unsupervised gateway at the next login, whatever
  // the mode: it is only ever disabled.
  disable_gateway_scheduled_task();
  return {};
}

}  // namespace base
