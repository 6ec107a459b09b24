// What the service keeps in memory between requests. Copies share every part.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/velmoran_config.h"
#include "velmoran/core/service_files.h"
#include "velmoran/service/decision_signer.h"
#include "velmoran/service/event_broadcast.h"
#include "velmoran/service/prompt_waiters.h"

namespace velmoran::core {
class AuditWriter;
}

namespace velmoran::service {

class ServiceState {
 public:
  // `own`: the service's own files, which no agent action may reach.
  explicit ServiceState(common::VelmoranConfig config, core::ServiceFiles own = {});

  const common::VelmoranConfig& config() const { return shared_->config; }
  const std::string& db_path() const { return shared_->config.db_path; }
  const core::ServiceFiles& service_files() const { return shared_->service_files; }
  EventBroadcast& events() const { return *shared_->events; }
  PromptWaiters& waiters() const { return shared_->waiters; }
  // 0: no heartbeat since start or reset; else Unix milliseconds of the last one.
  std::atomic<std::int64_t>& hook_heartbeat() const { return shared_->hook_heartbeat; }
  // Unix milliseconds from which the online window may have ended and the store must be asked;
  // 0 until first checked.
  std::atomic<std::int64_t>& online_window_check_ms() const {
    return shared_->online_window_check_ms;
  }
  // One group-committing audit appender per process.
  core::AuditWriter& audit_writer() const { return *shared_->audit_writer; }

  void publish_event(const ServiceEvent& event) const { shared_->events->publish(event); }

  // Set once at start, before anything is served; none in tests that need no signatures.
  void set_decision_signer(std::shared_ptr<const DecisionSigner> signer) {
    shared_->signer = std::move(signer);
  }
  const DecisionSigner* decision_signer() const { return shared_->signer.get(); }

 private:
  struct Shared {
    common::VelmoranConfig config;
    core::ServiceFiles service_files;
    std::shared_ptr<EventBroadcast> events;
    PromptWaiters waiters;
    std::atomic<std::int64_t> hook_heartbeat{0};
    std::atomic<std::int64_t> online_window_check_ms{0};
    std::shared_ptr<core::AuditWriter> audit_writer;
    std::shared_ptr<const DecisionSigner> signer;
  };
  std::shared_ptr<Shared> shared_;
};

inline ServiceState new_service_state(common::VelmoranConfig config, core::ServiceFiles own = {}) {
  return ServiceState(std::move(config), std::move(own));
}

}  // namespace velmoran::service
