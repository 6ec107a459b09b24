/*
 * Runs the gateway watchdog as a 5 s loop that decides, tick by tick, whether to stop, block,
 * restart or leave the gateway alone. Each tick reads and acts only through WatchdogPorts and
 * carries its counts between ticks in WatchdogState. A tick yields first to a WatchdogHold, then
 * to the startup grace, then handles a gateway that exited on its own. Only after that does it
 * judge the policy service: a healthy service leads to gateway checks, an unhealthy one to a
 * fail-closed countdown. The process-wide gateway_blocked flag links the two branches.
 */
#include "commands/gateway/watchdog.h"

#include <exception>
#include <iterator>

#include "app/app_handle.h"
#include "base/agent_platform/agent_platform.h"
#include "base/app_clock.h"
#include "base/events.h"
#include "base/ports/gateway_probes.h"
#include "base/ports/port_tools.h"
#include "base/service/service_connection.h"
#include "base/service/service_supervisor.h"
#include "base/supervision/gateway_state.h"
#include "base/supervision/supervision_clock.h"
#include "commands/gateway/gateway_lifecycle.h"
#include "commands/gateway/kill_switch_gate.h"
#include "commands/gateway/logging.h"
#include "commands/gateway/start_gate.h"
#include "common/log.h"

namespace commands::gateway {

namespace {

// A heartbeat older than 30 s counts as a dead hook, but only once the gateway has been up 31 s,
// so a fresh gateway has time to send its first one.
constexpr std::int64_t kDeadHookMs = 30000;
constexpr std::uint64_t kHookJudgedAfterSecs = 31;
// A gateway whose HTTP stays silent is restarted only past 61 s of uptime.
constexpr std::uint64_t kHungRestartAfterSecs = 61;
constexpr std::int64_t kGraceMs = 30000;
constexpr std::uint64_t kSteadyAfterSecs = 60;
// The pause before the nth restart in a row is 2 s, then 10 s, then 30 s. The table's length, 3,
// is also the restart limit.
constexpr std::chrono::milliseconds kRestartBackOff[] = {
    std::chrono::seconds(2), std::chrono::seconds(10), std::chrono::seconds(30)};
constexpr std::uint32_t kMaxRestarts = std::size(kRestartBackOff);

// Why an exited gateway is not started again; empty when it is.
std::string why_not_restarted(const WatchdogState& s, const WatchdogPorts& p) {
  // The checks run in order, so the first refusal reason wins: manual mode, then an unhealthy
  // service, then too many exits, then the port's refusal.
  if (p.orchestration_mode() != "controlled") {
    return "In manual mode Quenmarle does not start the gateway again. Start it from the "
           "Dashboard.";
  }
  if (base::gateway_blocked().load() || !p.service_running()) {
    return "The Velmoran service is not healthy; the gateway stays stopped until it is.";
  }
  // With kMaxRestarts at 3, exits 1 to 3 still restart; the fourth exit in a row lands here.
  if (s.exits > kMaxRestarts) {
    return "It ended " + std::to_string(s.exits) +
           " times in a row, so it is not started again. See the gateway log, then start it "
           "from the Dashboard.";
  }
  if (p.restart_refused) {
    if (auto refused = p.restart_refused()) return *refused;
  }
  return {};
}

// A gateway the app did not stop has ended: told, and restarted when a start is wanted.
bool noticed_exit(WatchdogState& s, const WatchdogPorts& p) {
  // True means this tick handled an exit and nothing else runs in it. False means there is no port
  // or no exit.
  if (!p.take_exited_gateway) return false;
  const auto code = p.take_exited_gateway();
  if (!code) return false;
  s.exits += 1;
  const std::string why_not = why_not_restarted(s, p);
  if (why_not.empty()) {
    log()->warn("velmoran_watchdog: the gateway ended on its own (code {}) — restarting ({}/{})",
                *code, s.exits, kMaxRestarts);
  } else {
    log()->warn("velmoran_watchdog: the gateway ended on its own (code {}) — not restarted: {}",
                *code, why_not);
  }
  if (p.emit_exit) p.emit_exit(base::GatewayExited{*code, why_not.empty(), why_not});
  if (!why_not.empty()) return true;
  // This line is reached only with exits at most 3, so exits - 1 indexes the back-off table: the
  // first exit waits 2 s, the third 30 s.
  p.back_off(kRestartBackOff[s.exits - 1]);
  p.start_gateway();
  return true;
}

void healthy_branch(WatchdogState& s, const WatchdogPorts& p) {
  // The ready state is emitted once per watchdog run, on the first tick that finds the service
  // healthy.
  if (!s.first_check_done) {
    s.first_check_done = true;
    log()->info(
        "velmoran_watchdog: first health check successful, emitting gateway_auto_start_ready");
    p.emit_state(base::VelmoranState{"gateway_auto_start_ready"});
  }
  if (s.consecutive_failures != 0) {
    log()->info("velmoran_watchdog: velmoran-service recovered after {} failures",
                s.consecutive_failures);
  }
  // exchange clears the block and reports whether it was set, so recovery is announced once. The
  // gateway is restarted only if the watchdog stopped it and the mode is controlled.
  if (base::gateway_blocked().exchange(false)) {
    log()->info("velmoran_watchdog: clearing GATEWAY_BLOCKED — velmoran healthy");
    p.emit_state(base::VelmoranState{"velmoran_recovered_ready_to_start_gateway"});
    if (s.stopped_by_watchdog && p.orchestration_mode() == "controlled") {
      log()->info("velmoran_watchdog: controlled mode — auto-restarting gateway");
      p.start_gateway();
    }
  }
  // A healthy service resets the countdown, so the unhealthy branch starts again from one failure.
  s.consecutive_failures = 0;
  s.stopped_by_watchdog = false;
  // With no healthy gateway there is nothing more to judge this tick.
  if (!p.gateway_health_ok()) return;
  const auto age = p.hook_heartbeat_age();
  const auto uptime = p.gateway_uptime();
  // Sixty seconds of uptime clear the run of exits, so the restart limit applies only to repeated
  // quick exits.
  if (uptime >= kSteadyAfterSecs) s.exits = 0;
  const bool full_mode = p.full_agent_mode && p.full_agent_mode();
  // A negative age means no heartbeat at all. For example, a gateway up 40 s with an age of 45000
  // ms is stopped. Full agent mode skips this check, since its plugin sends no heartbeats.
  if (!full_mode && uptime >= kHookJudgedAfterSecs && (age < 0 || age > kDeadHookMs)) {
    log()->warn(
        "velmoran_watchdog: HOOK DEAD — gateway up {}s but heartbeat age={}ms. Plugin hook is "
        "not firing. Killing gateway (fail-closed).",
        uptime, age);
    p.emit_state(
        base::VelmoranState{"hook_dead_gateway_stopped",
                            {{"reason", "Plugin hook heartbeat missing — enforcement bypassed"},
                             {"heartbeat_age_ms", age},
                             {"gateway_uptime_secs", uptime}}});
    p.stop_gateway();
    // While the block is set, why_not_restarted refuses to restart exited gateways. A later
    // healthy tick clears the block and, because stopped_by_watchdog is set, starts the gateway
    // again in controlled mode.
    base::gateway_blocked().exchange(true);
    s.stopped_by_watchdog = true;
    log()->info("velmoran_watchdog: gateway killed — hook dead, GATEWAY_BLOCKED set");
    p.disable_gateway_scheduled_task();
    return;
  }
  // This check is reached only after the hook check passed. It uses the same stop, 2 s pause and
  // start as the hung-gateway restart below.
  if (p.sandbox_out_of_date && p.sandbox_out_of_date()) {
    log()->info("velmoran_watchdog: the folders the agent may write changed — restarting gateway");
    p.emit_state(base::VelmoranState{
        "gateway_restart_writable_folders",
        {{"reason",
          "The folders the agent may write changed; the gateway restarts so that the "
          "change takes effect."}}});
    p.stop_gateway();
    p.pause_before_restart();
    p.start_gateway();
    return;
  }
  const base::VelmoranState healthy{"velmoran_healthy_enforcement_active"};
  // The gateway counts as healthy unless all three hold: HTTP silent, up at least 61 s, and TCP
  // still accepting. A closed port is left alone here.
  if (p.gateway_http_answers() || uptime < kHungRestartAfterSecs || !p.gateway_tcp_accepts()) {
    p.emit_state(healthy);
    return;
  }
  log()->info(
      "velmoran_watchdog: SELF-HEAL — gateway HTTP unresponsive but TCP alive (up {}s). Silent "
      "restart.",
      uptime);
  p.stop_gateway();
  p.pause_before_restart();
  p.start_gateway();
}

void unhealthy_branch(WatchdogState& s, const WatchdogPorts& p) {
  s.consecutive_failures += 1;
  // exchange sets the block; the log line appears only on the tick that set it.
  if (!base::gateway_blocked().exchange(true)) {
    log()->info(
        "velmoran_watchdog: GATEWAY_BLOCKED set — no gateway starts until velmoran healthy");
  }
  const auto n = s.consecutive_failures;
  // With no healthy gateway there is nothing to stop, so only the blocked state and the failure
  // count are reported.
  if (!p.gateway_health_ok()) {
    p.emit_state(base::VelmoranState{"supervisor_blocked_until_velmoran_healthy",
                                     {{"consecutive_failures", n}}});
    return;
  }
  log()->info("velmoran_watchdog: velmoran-service unreachable ({}/{} before shutdown)", n,
              s.max_failures);
  // Grace is 5 s per remaining tick. With max_failures at 3, failure 1 shows 10 s, failure 2 shows
  // 5 s, and failure 3 shows 0 and stops the gateway.
  std::uint32_t grace = n >= s.max_failures ? 0 : (s.max_failures - n) * 5;
  p.emit_state(base::VelmoranState{"velmoran_unreachable_fail_closed",
                                   {{"consecutive_failures", n}, {"grace_remaining_secs", grace}}});
  // stopped_by_watchdog keeps later failed ticks from stopping the gateway again.
  if (n < s.max_failures || s.stopped_by_watchdog) return;
  log()->warn("velmoran_watchdog: velmoran-service down for {}s — stopping gateway (fail-close)",
              n * 5);
  p.emit_state(
      base::VelmoranState{"velmoran_down_gateway_stopped",
                          {{"reason", "velmoran-service unreachable beyond grace window"}}});
  p.stop_gateway();
  s.stopped_by_watchdog = true;
  log()->info(
      "velmoran_watchdog: gateway stopped — GATEWAY_BLOCKED active, no respawn until velmoran "
      "healthy");
  p.disable_gateway_scheduled_task();
}

}  // namespace

WatchdogPorts real_watchdog_ports(app::App& app) {
  WatchdogPorts p;
  // With no known start time there is no grace; otherwise, ticks in the first 30 s after app start
  // do nothing.
  p.in_startup_grace = [] {
    auto started = base::app_started_at();
    if (!started) return false;
    auto ms = base::elapsed_ms(*started);
    if (ms >= kGraceMs) return false;
    log()->debug("velmoran_watchdog: in startup grace period ({}s elapsed), skipping", ms / 1000);
    return true;
  };
  p.service_running = [] { return base::service_running(); };
  p.gateway_health_ok = [] { return base::gateway_health_ok(); };
  p.hook_heartbeat_age = [] { return base::hook_heartbeat_age(); };
  p.gateway_uptime = [] { return base::gateway_uptime(); };
  p.gateway_http_answers = [] {
    return base::http_client()
        .send({"GET", base::gateway_root_url(), {}, std::nullopt, base::Millis(3000)})
        .answered();
  };
  p.gateway_tcp_accepts = [] { return base::tcp_port_probe(base::gateway_port()); };
  p.orchestration_mode = [] { return base::get_gateway_orchestration_mode(); };
  p.full_agent_mode = [] { return base::full_agent_mode(); };
  p.stop_gateway = [&app] { stop_gateway(app); };
  p.start_gateway = [&app] { (void)start_gateway(app); };
  p.pause_before_restart = [] { base::pause(base::Millis(2000)); };
  p.disable_gateway_scheduled_task = [] { base::disable_gateway_scheduled_task(); };
  p.emit_state = [&app](const base::VelmoranState& event) { base::emit(app, event); };
  p.sandbox_out_of_date = [] { return gateway_sandbox_out_of_date(); };
  p.take_exited_gateway = []() -> std::optional<int> {
    // A start in progress reads its own child's exit.
    if (base::gateway_start_in_progress().load()) return std::nullopt;
    return base::take_gateway_child_if_exited();
  };
  p.restart_refused = [&app]() -> std::optional<std::string> {
    // Unknown counts as on: the switch may be on.
    if (kill_switch_on() != false) {
      return std::string(
          "The kill switch is on (or the Velmoran service did not say), so the gateway stays "
          "stopped.");
    }
    // Even when the kill switch is off, the start gate may still refuse, with its error message.
    if (auto allowed = may_start_gateway(app); !allowed) return allowed.error().message;
    return std::nullopt;
  };
  p.back_off = [](std::chrono::milliseconds d) { base::pause(d); };
  p.emit_exit = [&app](const base::GatewayExited& event) {
    base::emit(app, base::GatewayStatusChanged{false});
    base::emit(app, event);
  };
  return p;
}

namespace {
std::shared_mutex& hold_mutex() {
  static std::shared_mutex m;
  return m;
}
}  // namespace

// The hold owns the shared mutex exclusively for its lifetime. Construction blocks until any
// running tick releases its shared lock.
WatchdogHold::WatchdogHold() : lock_(hold_mutex()) {}
WatchdogHold::~WatchdogHold() = default;

bool watchdog_on_hold() {
  // The shared lock cannot be taken while a hold is held, so failing to take it reads as on hold.
  std::shared_lock lock(hold_mutex(), std::try_to_lock);
  return !lock.owns_lock();
}

void watchdog_tick(WatchdogState& state, const WatchdogPorts& ports) {
  // With try_to_lock, a tick never waits for a hold; it skips instead. A running tick keeps its
  // shared lock to the end, so a new hold waits for it.
  std::shared_lock running(hold_mutex(), std::try_to_lock);
  if (!running.owns_lock()) {
    log()->debug("velmoran_watchdog: on hold while the service is replaced, skipping");
    return;
  }
  if (ports.in_startup_grace()) return;
  // A tick that handled an exit ends there; health is judged on the next tick.
  if (noticed_exit(state, ports)) return;
  if (ports.service_running()) {
    healthy_branch(state, ports);
  } else {
    unhealthy_branch(state, ports);
  }
}

void spawn_velmoran_watchdog(app::App& app) {
  // The app supervises the gateway; the platform's own unit never comes back on.
  base::disable_gateway_scheduled_task();
  // app is captured by reference, and so are the ports built inside, so app must outlive this
  // endless task.
  app.spawn([&app] {
    log()->info("velmoran_watchdog: started — monitoring velmoran-service health (mode={})",
                base::get_gateway_orchestration_mode());
    WatchdogState state;
    const auto ports = real_watchdog_ports(app);
    for (;;) {
      // The pause comes before each tick, so the first check runs 5 s after the task starts.
      base::pause(base::Millis(5000));
      // One failed tick must not end the supervision for the rest of the process.
      try {
        // Only std::exception is caught; the loop then goes on to the next pause.
        watchdog_tick(state, ports);
      } catch (const std::exception& e) {
        log()->error("velmoran_watchdog: tick failed: {}", e.what());
      }
    }
  });
}

}  // namespace commands::gateway
