/*
 * Runs one pass that auto-denies expired pending prompts in the store and logs the outcome; a
 * failed pass is logged and returns an empty id list instead of an error.
 */
#include "velmoran/service/prompt_expiry.h"

#include "common/log.h"
#include "velmoran/core/prompt_expiry.h"

namespace velmoran::service {

std::vector<std::string> expire_prompts_once(core::PolicyDb& db, common::TimePoint now) {
  auto ids = core::expire_pending_prompts(db, now);
  if (!ids) {
    common::logger("velmoran_service")
        ->warn("Expiring prompts failed: {}", common::chained_text(ids.error()));
    return {};
  }
  if (!ids->empty()) {
    common::logger("velmoran_service")->warn("Auto-denied {} expired prompt(s)", ids->size());
  }
  return std::move(*ids);
}

}  // namespace velmoran::service
