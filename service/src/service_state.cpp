/*
 * Fills the state the handlers share. The audit writer reads db_path from the stored config,
 * because the constructor parameter has already been moved.
 */
#include "velmoran/service/service_state.h"

#include "velmoran/core/audit_writer.h"

namespace velmoran::service {

ServiceState::ServiceState(common::VelmoranConfig config, core::ServiceFiles own)
    : shared_(std::make_shared<Shared>()) {
  shared_->config = std::move(config);
  shared_->service_files = std::move(own);
  shared_->events = EventBroadcast::create();
  shared_->audit_writer = std::make_shared<core::AuditWriter>(shared_->config.db_path);
}

}  // namespace velmoran::service
