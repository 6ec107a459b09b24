/*
 * Starts the agent gateway as a sandboxed child, but only after the enforcement plugin, the policy
 * service's proven identity and both tokens check out. It then waits for the gateway to become
 * healthy and runs a canary that must prove enforcement, or the gateway is killed. Three shared
 * atomics tie the steps together: a stop generation that each stop increments and each start
 * compares against to notice a cancel, an in-progress flag so one start runs at a time, and a
 * blocked flag that a failed canary sets to refuse later starts. Reloads of a running gateway
 * trigger the canary again on a coalesced job.
 */
#include "commands/gateway/gateway_lifecycle.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include "app/app_handle.h"
#include "base/agent_platform/agent_file.h"
#include "base/agent_platform/agent_platform.h"
#include "base/agent_platform/vault.h"
#include "base/events.h"
#include "base/plugin/enforcement.h"
#include "base/plugin/plugin_config_entry.h"
#include "base/plugin/plugin_files.h"
#include "base/ports/gateway_probes.h"
#include "base/ports/port_tools.h"
#include "base/service/service_client.h"
#include "base/service/service_connection.h"
#include "base/service/service_supervisor.h"
#include "base/supervision/gateway_output.h"
#include "base/supervision/gateway_reload.h"
#include "base/supervision/gateway_sandbox.h"
#include "base/supervision/gateway_state.h"
#include "base/supervision/sandboxed_run.h"
#include "base/supervision/supervision_clock.h"
#include "commands/gateway/enforcement_proof.h"
#include "commands/gateway/logging.h"
#include "commands/gateway/start_gate.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/velmoran_config.h"
#include "platform/port_owners.h"

namespace commands::gateway {

namespace {

// Twelve pauses summing to 25 s (500+500+1000+1000+2000+2000+6×3000 = 25000 ms), which matches the
// "25 seconds" in the timeout error; health is probed after each one.
constexpr std::array<base::Millis, 12> kReadinessPauses = {
    base::Millis(500),  base::Millis(500),  base::Millis(1000), base::Millis(1000),
    base::Millis(2000), base::Millis(2000), base::Millis(3000), base::Millis(3000),
    base::Millis(3000), base::Millis(3000), base::Millis(3000), base::Millis(3000)};
// How many gateway.log lines the start's errors quote.
constexpr std::size_t kTailLines = 20;
// How long an exited child's output may take to be written out before its log tail is read.
constexpr std::chrono::milliseconds kOutputDrain{2000};

// Resets GATEWAY_START_IN_PROGRESS on every way out of a start.
struct StartGuard {
  // Created only after start_gateway has won the exchange on the flag, so a start that returns
  // early never clears the flag of another start that is running.
  ~StartGuard() { base::gateway_start_in_progress().store(false); }
};

// Checks the probe in order: timeout, no answer, non-success status, then identity. The first case
// that matches picks the message.
common::Error health_failure(const base::HealthProbe& probe, const std::string& url) {
  const auto& r = probe.response;
  if (r.failure == common::HttpFailure::Timeout) {
    return {
        "Cannot start gateway: Velmoran service health check timed out (5s). The service "
        "may be starting up. Wait and try again."};
  }
  if (!r.answered()) {
    return {"Cannot start gateway: Velmoran service is not reachable (" + r.error +
            "). Start the Velmoran Policy Service first."};
  }
  if (!r.success()) {
    return {"Cannot start gateway: Velmoran service /health returned HTTP " +
            common::status_with_reason(r.status) +
            ". The service may be starting up. Wait and try again."};
  }
  // Reached when the service names itself ours but did not prove it, because start_gateway calls
  // this only when identity is not Ours or the proof is missing.
  if (probe.identity == base::ServiceIdentity::Ours) {
    return {"Cannot start gateway: the program answering at " + url +
            " cannot prove that it is this installation's Velmoran Policy Service. Close it and "
            "start the Velmoran service."};
  }
  return {"Cannot start gateway: the program answering at " + url +
          " is not the Velmoran Policy Service. Close it and start the Velmoran service."};
}

const char* const kTokenMissing =
    "Cannot start gateway: Velmoran service token is missing. Try these steps:\n"
    "1. Go to the Dashboard and click 'Start Service'\n"
    "2. Wait a few seconds for the service to generate its token\n"
    "3. Try starting the gateway again\n"
    "If the problem persists, go to Backup > Immortality Backup to save your data, then "
    "reinstall Velmoran.";

// Returned whenever the stop generation has moved since the start read it.
common::Error cancelled() {
  return {"Gateway start cancelled: the gateway was stopped while it was starting."};
}

// A listener on the gateway port that is not our child: killed when it is our user's, else
// reported (a foreign gateway is never taken for ours).
common::Status clear_gateway_port(std::optional<pid_t> tracked) {
  auto listener = base::find_port_listeners(base::gateway_port());
  // No listener means there is nothing to clear.
  if (!listener) return {};
  auto pid = platform::parse_pid(listener->pid);
  // A listener descended from our tracked child is our own unhealthy gateway. It is left here, and
  // the start goes on to spawn a fresh one.
  if (tracked && pid && platform::descends_from(*pid, *tracked)) {
    log()->info("start_gateway: our gateway PID {} on port but unhealthy — will restart",
                listener->pid);
    return {};
  }
  log()->info("start_gateway: killing unmanaged process PID {} ({}) on port {}", listener->pid,
              listener->process_name.value_or("unknown"), base::gateway_port());
  // After a successful kill, the half-second pause gives the port time to free before the spawn.
  if (pid && platform::kill_own_process(*pid)) {
    base::pause(base::Millis(500));
    return {};
  }
  // Reached when the PID cannot be parsed or the kill fails. The start fails rather than running
  // beside a program that holds the port.
  return common::Error{"Cannot start gateway: port " + std::to_string(base::gateway_port()) +
                       " is held by another program (PID " + listener->pid + ", " +
                       listener->process_name.value_or("unknown") +
                       ") that Quenmarle cannot stop."};
}

std::optional<std::string> env_text(const char* name) {
  // Unset gives nullopt and set-but-empty gives an empty string; gateway_no_proxy treats both as
  // unset.
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The scoped token of the agent side; the admin token never leaves this application.
std::string plugin_token() {
  auto config = common::load_velmoran_config(base::velmoran_config_path());
  // A missing or unreadable config gives an empty token, which start_gateway turns into
  // kTokenMissing.
  return config ? config->plugin_token : std::string();
}

void log_gateway_config() {
  auto path = base::agent_config_path();
  log()->info("start_gateway: config_path={}", path.string());
  auto config = base::read_agent_config();
  // Logs nothing more when the config is unreadable, is not an object, or has no gateway section;
  // the section that is logged has its tokens masked at any depth.
  if (!config || !config->is_object() || !config->contains("gateway")) return;
  log()->info("start_gateway: gateway config = {}",
              masked_config_text(common::to_compact((*config)["gateway"])));
}

// The readiness wait. Healthy: nothing. Otherwise the start's error.
common::Status wait_ready(app::App& app, std::uint64_t generation) {
  // Each pass pauses, then checks for a cancel, then for child exit, then for health. Checking
  // exit before health lets a child that died because another gateway already answers on the port
  // be told apart from readiness.
  for (std::size_t n = 0; n < kReadinessPauses.size(); ++n) {
    base::pause(kReadinessPauses[n]);
    if (base::gateway_stop_generation().load() != generation) return cancelled();
    if (auto code = base::take_gateway_child_if_exited()) {
      log()->info("start_gateway: process exited with code {}", *code);
      // Its last lines are what the tail below shows.
      (void)base::wait_gateway_output_end(base::gateway_run_id(), kOutputDrain);
      // Our child exited, yet something answers healthy on the port, so that answer belongs to a
      // gateway the app did not start.
      if (base::gateway_health_ok()) {
        auto holder = base::find_port_listeners(base::gateway_port());
        std::string who =
            holder ? "PID " + holder->pid + ", " + holder->process_name.value_or("unknown")
                   : "unknown process";
        log()->warn("start_gateway: another gateway ({}) holds port {} — not ours", who,
                    base::gateway_port());
        base::emit(app, base::GatewayStatusChanged{false});
        return common::Error{"Gateway exited (code " + std::to_string(*code) +
                             ") because another gateway that Quenmarle did not start holds port " +
                             std::to_string(base::gateway_port()) + " (" + who +
                             "). It runs without Quenmarle's supervision; stop it and try again."};
      }
      base::emit(app, base::GatewayStatusChanged{false});
      return common::Error{"Gateway exited (code " + std::to_string(*code) +
                           "). Last log lines:\n" + base::gateway_log_last_lines(kTailLines)};
    }
    if (base::gateway_health_ok()) {
      // The generation is checked again after the probe, so a stop that lands during the probe is
      // never reported as success.
      if (base::gateway_stop_generation().load() != generation) return cancelled();
      log()->info("start_gateway: healthy after attempt {}", n + 1);
      return {};
    }
  }
  // After the last pause the child is ended, so no unhealthy gateway of ours is left running.
  if (auto child = base::take_gateway_child()) child->end();
  base::emit(app, base::GatewayStatusChanged{false});
  // Only a service that really is down is reported as down to the page.
  if (!base::service_running())
    base::emit(app, base::VelmoranState{"velmoran_unreachable_fail_closed"});
  // The error names the full 25 s budget and quotes the last kTailLines lines of gateway.log.
  return common::Error{
      "Gateway did not become healthy within 25 seconds.\nLast gateway.log lines:\n" +
      base::gateway_log_last_lines(kTailLines)};
}

// The heartbeat starts over with each gateway: the watchdog keeps reading it, though it proves
// nothing of enforcement.
void reset_heartbeat() {
  (void)base::send_to_service(base::load_velmoran_config(), "POST", "/api/hook_heartbeat/reset",
                              std::nullopt, base::kProbeTimeout);
}

std::string seconds_text(std::int64_t ms) {
  // Tenths are truncated: 12345 ms gives "12.3s" and 999 ms gives "0.9s".
  return std::to_string(ms / 1000) + "." + std::to_string((ms % 1000) / 100) + "s";
}

// Why the gateway was killed, for the start's error.
std::string unproven_text(const EnforcementProof& proof) {
  // Every verdict except Ran gets the timeout text; callers reach this only with Ran or NoProof.
  return proof.verdict == ProofVerdict::Ran
             ? "the gateway ran a test command that the policy service always refuses"
             : "no test command blocked by the policy service within 20s";
}

// The check after the heartbeat's reset; a pass is logged as `who` PASSED.
EnforcementProof checked_enforcement(std::string_view who, const std::function<bool()>& go_on) {
  // Reset first, so the heartbeat the watchdog reads starts over with this gateway.
  reset_heartbeat();
  auto proof = prove_enforcement(go_on);
  if (proof.verdict == ProofVerdict::Proven) {
    log()->info("{} PASSED — check call blocked by the policy service after {} ({} tries)", who,
                seconds_text(proof.elapsed_ms), proof.tries);
  }
  return proof;
}

// Returns true on proof. On Stopped, or when the generation has moved, it returns the cancel error
// and blocks nothing. Otherwise it blocks further starts, emits the failure, stops the gateway and
// returns an error.
common::Result<bool> canary(app::App& app, std::uint64_t generation) {
  log()->info("start_gateway: canary — running the enforcement check (up to 20s)…");
  base::emit(app, base::VelmoranState{"canary_waiting_for_hook_heartbeat"});
  auto same_start = [generation] { return base::gateway_stop_generation().load() == generation; };
  const auto proof = checked_enforcement("start_gateway: canary", same_start);
  if (proof.verdict == ProofVerdict::Proven) return true;
  // The generation is checked again after the verdict: a stop that raced the last try counts as a
  // cancel, not a failed canary.
  if (proof.verdict == ProofVerdict::Stopped || !same_start()) return cancelled();
  log()->warn("start_gateway: canary FAILED — {}: {}. Hook is dead. Killing gateway.",
              unproven_text(proof), proof.detail);
  // Blocked before anyone is told: an observer of the state finds starts already blocked.
  base::gateway_blocked().store(true);
  base::emit(app, base::VelmoranState{
                      "canary_failed_hook_dead",
                      {{"reason",
                        "Plugin hook did not block the enforcement check within 20s of gateway "
                        "start (" +
                            proof.detail +
                            "). Dravimor may have changed its hook API. Enforcement is not "
                            "active."}}});
  // stop_gateway increments the generation, so a start still waiting in wait_ready sees a cancel.
  stop_gateway(app);
  return common::Error{
      "Gateway killed: Plugin hook is not firing (" + unproven_text(proof) +
      "). This usually means Dravimor changed its plugin hook API in a recent update. "
      "Enforcement is NOT active — the gateway was stopped to prevent unprotected access. Check "
      "for Dravimor plugin compatibility updates."};
}

// A reload re-reads the config and the plugins: the canary runs again for it. Runs on the
// reload checks' own thread; a newer run or a stop ends it without a verdict.
void canary_after_reload(app::App& app, std::uint64_t run) {
  // Read once, so a stop after this point or a newer run ends the check through same_run.
  const auto generation = base::gateway_stop_generation().load();
  auto same_run = [run, generation] {
    return base::gateway_run_id() == run && base::gateway_stop_generation().load() == generation;
  };
  // In full agent mode the plugin is off, so no canary could pass and none is run.
  if (!same_run() || base::full_agent_mode()) return;
  log()->info("reload_canary: the gateway reloaded — running the enforcement check (up to 20s)…");
  const auto proof = checked_enforcement("reload_canary:", same_run);
  // On a stop or a newer run the check ends without blocking or killing, so an outdated run never
  // stops a current one.
  if (proof.verdict == ProofVerdict::Proven) return;
  if (proof.verdict == ProofVerdict::Stopped || !same_run()) return;
  log()->warn("reload_canary: FAILED — {}: {}. Killing gateway.", unproven_text(proof),
              proof.detail);
  // Blocked before anyone is told, and before the stop: no start may come in between.
  base::gateway_blocked().store(true);
  base::emit(app, base::VelmoranState{
                      "canary_failed_hook_dead",
                      {{"reason",
                        "Plugin hook did not block the enforcement check within 20s of a gateway "
                        "reload (" +
                            proof.detail + "). Enforcement is not active."}}});
  stop_gateway(app);
}

// However many reload lines come, one check runs and one waits; the waiting one checks the
// run of the latest line.
void watch_reloads(app::App& app) {
  // These statics outlive each call. The job built on the first call reads whichever app and run
  // were stored last at the moment it runs, so a burst of reload lines is checked against the
  // newest run.
  static std::atomic<app::App*> latest_app{nullptr};
  static std::atomic<std::uint64_t> latest_run{0};
  static base::CoalescedJob checks(
      [] { canary_after_reload(*latest_app.load(), latest_run.load()); });
  latest_app.store(&app);
  // Each start replaces the listener. The run is stored before request(), so the job can never
  // read an older run than the line that woke it.
  base::set_gateway_reload_listener([](std::uint64_t run) {
    latest_run.store(run);
    checks.request();
  });
}

// known is false when the current rules could not be asked for; callers treat that as "no change".
struct WritableNow {
  bool known = false;
  base::WritableRules rules;
};
WritableNow writable_now() {
  auto connection = base::load_velmoran_config();
  // Without the admin token the rules are not queried at all.
  if (connection.token.empty()) return {};
  return {true, base::rules_writable_now()};
}

}  // namespace

// Order matters: the start gate, then the blocked flag, then the single-start flag, then every
// check before the spawn. The generation read at the start is compared at each later step, so a
// stop at any point cancels the start.
common::Result<bool> start_gateway(app::App& app) {
  if (auto allowed = may_start_gateway(app); !allowed) return allowed.error();
  if (base::gateway_blocked().load()) {
    log()->info("start_gateway: BLOCKED — velmoran-service is unhealthy. Will not start gateway.");
    base::emit(app, base::VelmoranState{"supervisor_blocked_until_velmoran_healthy"});
    return common::Error{
        "Gateway start blocked: Velmoran service is unhealthy. The gateway will not start until "
        "the Velmoran Policy Service is healthy. Start the Velmoran service first, then try "
        "again."};
  }
  // exchange returns the previous value: a concurrent second start returns false at once and
  // leaves the flag to the first.
  if (base::gateway_start_in_progress().exchange(true)) return false;
  StartGuard guard;
  const auto generation = base::gateway_stop_generation().load();

  auto cli = base::managed_dravimor_cmd();
  if (!cli) return common::Error{"Velmoran-managed dravimor not found. Run setup first."};
  // Retries reading the service config; the token may still be empty here and is checked after the
  // health probe.
  auto connection = base::load_velmoran_config_with_retry(4);
  log()->info(
      "start_gateway: DRAVIMOR_HOME={}, DRAVIMOR_STATE_DIR={}, DRAVIMOR_CONFIG_PATH={}, "
      "velmoran_config={}, token_len={}, url={}, mode={}",
      base::agent_home_string(), base::agent_state_dir().string(),
      base::agent_config_path().string(), base::velmoran_config_path().string(),
      connection.token.size(), connection.url, base::get_gateway_orchestration_mode());

  base::kill_rogue_dravimor();
  auto tracked = base::gateway_child_pid();
  // Ours and healthy: nothing is spawned, enforcement is verified again, and success is returned.
  if (tracked && base::gateway_health_ok()) {
    log()->info("start_gateway: OUR gateway already running and healthy — no-op success");
    base::emit(app, base::GatewayStatusChanged{true});
    (void)base::verify_enforcement(app);
    return true;
  }
  if (auto cleared = clear_gateway_port(tracked); !cleared) return cleared.error();

  base::ensure_plugin_staged(app);
  // Whatever the config says by now, the gateway loads only the staged plugin.
  if (auto pinned = base::pin_plugin_registration(connection); !pinned) {
    log()->warn("start_gateway: plugin registration not written: {}",
                common::chained_text(pinned.error()));
  }
  // Fail closed: a gateway without its enforcement plugin must not run at all.
  if (auto plugin = base::plugin_installed_and_enabled(); !plugin.files_present) {
    return common::Error{"Cannot start gateway: the enforcement plugin is not in place. " +
                         plugin.message};
  }

  auto health = base::probe_health(connection.url);
  // Our name alone is no proof: a service that cannot prove it holds our token is down.
  if (health.identity != base::ServiceIdentity::Ours || !health.proven)
    return health_failure(health, connection.url);
  log()->info("start_gateway: velmoran-service /health OK (proven)");
  auto scoped_token = plugin_token();
  // Both the admin token and the scoped plugin token must exist before anything is spawned.
  if (connection.token.empty() || scoped_token.empty()) return common::Error{kTokenMissing};

  auto log_path = base::gateway_log_path();
  std::error_code ec;
  std::filesystem::create_directories(log_path.parent_path(), ec);
  // Appending nothing creates the file when it is absent and shows it is writable before the
  // spawn.
  if (auto opened = common::append_to_file(log_path, ""); !opened) {
    return common::Error{"Failed to open gateway.log: " + std::string(strerror(errno))};
  }

  auto no_proxy = gateway_no_proxy(env_text("NO_PROXY"));
  base::prepare_gateway_config();
  EnvList vault = base::vault_env_vars();
  log_gateway_config();
  const std::string port = std::to_string(base::gateway_port());
  // The gateway binds only to loopback, on the configured port.
  std::vector<std::string> argv = {cli->string(), "gateway", "run", "--bind",
                                   "loopback",    "--port",  port};
  log()->info(
      "start_gateway: spawning: {} gateway run --bind loopback --port {} (with {} vault "
      "env vars)",
      cli->string(), port, vault.size());

  base::SandboxedRun spec;
  spec.role = base::SandboxRole::Gateway;
  spec.argv = argv;
  spec.env = gateway_environment(connection.url, scoped_token, no_proxy, vault);
  // Its output comes through a pipe the app reads: the agent never holds the log file's
  // descriptor.
  spec.limit = base::kUntilEnded;
  auto workspace = base::workspace_dir();
  if (auto made = base::make_agent_dir(workspace); !made) {
    return common::caused_by("Failed to prepare the workspace", made.error());
  }
  log()->info("start_gateway: setting cwd to workspace: {}", workspace.string());
  spec.cwd = workspace;
  // In every mode: what the agent runs can neither reach the guard's files nor its processes,
  // and writes only where its rules could let it.
  spec.writable = base::rules_writable_now();
  // Last cancel check before the spawn; a stop after this point is caught once the child is
  // stored.
  if (base::gateway_stop_generation().load() != generation) return cancelled();
  auto child = base::start_kept(spec);
  if (!child) return common::caused_by("Failed to launch Dravimor gateway", child.error());
  log()->info("start_gateway: gateway PID={}", child->pid());
  watch_reloads(app);
  // The child's output pipe goes to the run, which writes it to log_path; the run id is what
  // wait_ready and the reload checks compare.
  const auto run = base::begin_gateway_run(child->take_output(), log_path);
  log()->info("start_gateway: gateway run {}", run);
  // The child is stored only now, so a stop that came earlier found nothing to end; the check
  // below covers that gap.
  base::put_gateway_child(std::move(*child));
  // A stop between the check above and now found no child to end: end it here.
  if (base::gateway_stop_generation().load() != generation) {
    if (auto ours = base::take_gateway_child()) ours->end();
    return cancelled();
  }
  base::mark_gateway_started();
  base::emit(app, base::VelmoranState{"gateway_up_velmoran_pending"});
  log()->info("start_gateway: waiting up to 25s for gateway readiness…");

  // On failure, wait_ready has already ended the child or reported why it exited.
  if (auto ready = wait_ready(app, generation); !ready) return ready.error();
  base::emit(app, base::GatewayStatusChanged{true});
  (void)base::verify_enforcement(app);
  // exchange clears the flag, so it skips exactly one canary.
  if (base::skip_next_canary().exchange(false)) {
    log()->info("start_gateway: canary SKIPPED (SKIP_NEXT_CANARY was set — OAuth flow)");
    return true;
  }
  if (base::full_agent_mode()) {
    // The plugin is off by the user's choice: there is no heartbeat to wait for.
    log()->info("start_gateway: canary SKIPPED (full agent mode, enforcement plugin disabled)");
    return true;
  }
  // The start's result is the canary's: true, the cancel error, or the error after the gateway was
  // killed.
  return canary(app, generation);
}

void stop_gateway(app::App& app) {
  // Incremented first, so a start in progress sees the stop at its next check, even before it has
  // stored a child.
  base::gateway_stop_generation().fetch_add(1);
  if (auto child = base::take_gateway_child()) {
    log()->info("stop_gateway: ending tracked child PID");
    child->end();
  }
  bool freed = false;
  // Up to six half-second waits, 3 s in all; the port counts as freed once the health probe stops
  // answering.
  for (int p = 1; p <= 6 && !freed; ++p) {
    base::pause(base::Millis(500));
    if (!base::gateway_health_ok()) {
      log()->info("stop_gateway: port freed after {}ms", 500 * p);
      freed = true;
    }
  }
  if (!freed) {
    log()->info("stop_gateway: port still held after 3s — force-killing port holder");
    // The half-second pause follows only a successful kill; either way the page is told the
    // gateway is down.
    if (base::kill_port_listener(base::gateway_port(), "stop_gateway"))
      base::pause(base::Millis(500));
  }
  base::emit(app, base::GatewayStatusChanged{false});
}

common::Status reload_gateway(app::App& /*app*/) {
  log()->info("reload_gateway: asking our gateway to re-read its config and plugins");
  // Only signals the running gateway; the canary is rerun by the reload listener once the output
  // shows the reload.
  return base::signal_gateway_reload();
}

bool gateway_sandbox_out_of_date() {
  auto started = base::gateway_writable_rules();
  // Not out of date when no rules were recorded at start or the gateway is not sandboxed.
  if (!started || !base::agent_containment().sandboxed) return false;
  WritableNow now = writable_now();
  // Not out of date when the current rules cannot be learned or still equal those the gateway
  // started with.
  if (!now.known || now.rules == *started) return false;
  auto pending = base::fetch_list(base::load_velmoran_config(), "/api/prompts/pending", "prompts",
                                  "Failed to list prompts", std::chrono::seconds(5));
  // Out of date only when the service's pending-prompt list is fetched and is an empty array; a
  // failed fetch gives false.
  return pending && pending->is_array() && pending->empty();
}

common::Result<bool> restart_gateway(app::App& app) {
  log()->info("restart_gateway: stopping…");
  stop_gateway(app);
  // A 2 s pause separates the stop from the new start.
  base::pause(base::Millis(2000));
  log()->info("restart_gateway: starting…");
  return start_gateway(app);
}

void stop_gateway_only(app::App& app) {
  log()->info("stop_gateway_only: stopping gateway via tray action");
  stop_gateway(app);
}

}  // namespace commands::gateway
