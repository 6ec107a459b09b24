/*
 * Finds, launches, probes and ends the one policy-service child the app tracks. That child lives
 * in a mutex-guarded ChildSlot; launch, stop and the exit paths take it out under the lock, and
 * whichever caller took it ends it. service_running builds on probe_health and treats only a
 * proven answer as healthy. ensure_service_running first refuses when a foreign program holds the
 * port, then launches only when no proven service answers. Launching emits a pending state, then
 * the healthy or fail-closed events once its polling ends.
 */
#include "base/service/service_supervisor.h"

#include <array>
#include <mutex>
#include <optional>

#include "app/app_handle.h"
#include "base/app_clock.h"
#include "base/events.h"
#include "base/logging.h"
#include "base/service/service_connection.h"
#include "base/supervision/child_slot.h"
#include "base/supervision/supervision_clock.h"
#include "common/log.h"
#include "platform/process.h"

namespace base {

namespace {

ChildSlot& service_child() {
  static ChildSlot slot;
  return slot;
}

// Ten pauses adding up to 20,000 ms (500+500+1000+1000+2000+2000+3000+3000+3000+4000), the wait
// the log calls 20s; each pause is followed by one health check.
constexpr std::array<Millis, 10> kLaunchDelays = {
    Millis(500),  Millis(500),  Millis(1000), Millis(1000), Millis(2000),
    Millis(2000), Millis(3000), Millis(3000), Millis(3000), Millis(4000)};

// After the child is gone its port is released at once; a service we did not start may
// still answer, which is not ours to stop.
void wait_port_released(const std::string& url) {
  // Up to six probes of 1 s timeout with 500 ms pauses. Only a refused connection counts as
  // released, so a timeout or any answer keeps waiting until the tries run out, and the function
  // returns either way.
  for (int i = 0; i < 6; ++i) {
    if (probe_health(url, Millis(1000)).response.failure == common::HttpFailure::Connect) return;
    pause(Millis(500));
  }
}

}  // namespace

common::Result<std::filesystem::path> resolve_sidecar_binary(const std::string& name) {
  auto exe = platform::current_exe();
  // When the executable's path is unknown, the sidecar is looked up in the working directory.
  std::filesystem::path dir = exe && exe->has_parent_path() ? exe->parent_path() : ".";
  auto path = dir / name;
  std::error_code ec;
  // status follows symlinks, so a link to a regular file counts; a directory or a missing path
  // falls through.
  if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::regular) {
    return path;
  }
#ifdef QM_BUILD_SERVICE_BINARY
  // A build tree keeps the two programs in their own folders.
  std::filesystem::path built(QM_BUILD_SERVICE_BINARY);
  if (built.filename() == name &&
      std::filesystem::status(built, ec).type() == std::filesystem::file_type::regular) {
    return built;
  }
#endif
  return common::Error{name + " binary not found at " + path.string() +
                       ". Please reinstall Dravimor Velmoran."};
}

bool service_running() {
  auto connection = load_velmoran_config();
  auto probe = probe_health(connection.url);
  // An impostor on the port answers with our name but cannot prove the admin token: it is a
  // service that is down, and whatever waits on a healthy service keeps waiting.
  if (probe.identity == ServiceIdentity::Ours) return probe.proven;
  const auto& r = probe.response;
  if (r.failure == common::HttpFailure::Timeout) {
    log()->info("service_running: health probe timed out (5s) — service may be starting");
  } else if (r.failure == common::HttpFailure::Connect) {
    // Refusals are logged only at debug level, and only while whole elapsed seconds are at most 29
    // after app start; later refusals are silent.
    if (auto started = app_started_at()) {
      auto secs = elapsed_ms(*started) / 1000;
      if (secs <= 29)
        log()->debug("service_running: connection refused (startup, {}s elapsed)", secs);
    }
  } else if (r.failure == common::HttpFailure::Other) {
    log()->info("service_running: health probe error: {}", r.error);
  } else if (r.success()) {
    log()->warn("service_running: {} answers /health but is not the Velmoran service",
                connection.url);
  }
  return false;
}

common::Result<bool> launch_service(app::App& app) {
  auto binary = resolve_sidecar_binary("velmoran-service");
  if (!binary) return binary.error();
  {
    // A second service would only fight the first for the port; a tracked one is ended first.
    std::optional<platform::ChildProcess> old;
    {
      std::lock_guard lock(service_child().mutex);
      // The old child is taken out under the lock and ended outside it, so end_child's grace wait
      // does not hold the slot; one that already exited is not signalled.
      old = std::exchange(service_child().child, std::nullopt);
    }
    if (old && !old->try_wait()) {
      log()->info("launch_service: replacing the tracked velmoran-service PID {}", old->pid());
      end_child(*old);
    }
  }
  platform::SpawnOptions options;
  options.null_stdin = true;
  auto child = platform::ChildProcess::spawn({binary->string()}, options);
  if (!child) return common::caused_by("Failed to launch velmoran-service", child.error());
  {
    std::lock_guard lock(service_child().mutex);
    // Another caller may have stored a child while this one spawned; it is ended here before being
    // overwritten.
    if (service_child().child) end_child(*service_child().child);
    service_child().child = std::move(*child);
  }
  emit(app, VelmoranState{"velmoran_pending"});
  log()->info("launch_service: waiting up to 20s for velmoran-service readiness…");
  for (std::size_t n = 0; n < kLaunchDelays.size(); ++n) {
    pause(kLaunchDelays[n]);
    if (service_running()) {
      log()->info("launch_service: velmoran-service healthy after attempt {}", n + 1);
      emit(app, ServiceStatusChanged{true});
      emit(app, VelmoranState{"velmoran_healthy_enforcement_active"});
      return true;
    }
  }
  // The child stays tracked; this path returns false rather than an error.
  log()->info(
      "launch_service: service spawned but not responding after 20s — continuing (fail-closed)");
  emit(app, ServiceStatusChanged{false});
  emit(app, VelmoranState{"velmoran_unreachable_fail_closed"});
  return false;
}

bool kill_service_child(const std::function<void()>& announce) {
  std::optional<platform::ChildProcess> child;
  {
    std::lock_guard lock(service_child().mutex);
    child = std::exchange(service_child().child, std::nullopt);
  }
  // The exchange makes concurrent callers race for one child: only the caller that took it
  // announces and ends it.
  if (!child) return false;
  if (announce) announce();
  end_child(*child);
  return true;
}

bool stop_service(app::App& app) {
  bool stopped = kill_service_child([&app] { emit(app, ServiceStatusChanged{false}); });
  // The port wait runs only after a tracked child was ended; an untracked service keeps answering
  // and is left alone.
  if (stopped) wait_port_released(load_velmoran_config().url);
  return stopped;
}

common::Status ensure_service_running(app::App& app) {
  auto url = load_velmoran_config().url;
  // Checked before service_running because a foreign holder would make a launch fail to bind; a
  // non-2xx answer from our own service also counts as Foreign here.
  if (probe_health(url).identity == ServiceIdentity::Foreign) {
    // Launching would only fail to bind; the user has to free the port.
    log()->warn("ensure_service_running: {} is held by a program that is not velmoran-service",
                url);
    emit(app, ServiceStatusChanged{false});
    emit(app, VelmoranState{"velmoran_unreachable_fail_closed"});
    return common::Error{"Another program (not the Velmoran service) answers at " + url +
                         ". Close it, then start the service again."};
  }
  if (service_running()) {
    log()->info("ensure_service_running: service already healthy — emitting status events");
    emit(app, ServiceStatusChanged{true});
    emit(app, VelmoranState{"velmoran_healthy_enforcement_active"});
    return {};
  }
  auto launched = launch_service(app);
  // A launch that spawned but never answered still returns success here; only a missing binary or
  // a failed spawn is an error.
  if (!launched) return launched.error();
  return {};
}

}  // namespace base
