/*
 * Runs start-up repairs on the policy store. It canonicalizes rule action types, records
 * workspace_root when unset, deletes the default-cron-allow rule, and seeds default workspace read
 * and write rules. Seeding happens until the default_rules_created setting is stored. Failures are
 * logged or ignored, never returned, so start-up continues.
 */
#include "common/log.h"
#include "common/time.h"
#include "velmoran/core/evaluate.h"
#include "velmoran/core/store.h"
#include "velmoran/core/store_records.h"
#include "velmoran/service/startup.h"

namespace velmoran::service {

void run_store_repairs(core::PolicyDb& db) {
  auto log = common::logger("velmoran_service");

  if (auto changed = core::normalize_action_types(db); !changed) {
    log->warn("Failed to normalize rule action types: {}", common::chained_text(changed.error()));
  } else if (*changed > 0) {
    log->info("Normalized {} rule(s) with non-canonical action_type names", *changed);
  }

  auto root = core::load_setting(db, "workspace_root");
  // A failed load, an unset value and an empty string all lead to writing the computed root.
  if (root && root->has_value() && !(*root)->empty()) {
    log->info("workspace_root already set: {}", **root);
  } else {
    std::string workspace = core::computed_workspace_root();
    (void)core::store_setting(db, "workspace_root", workspace);
    log->info("Wrote workspace_root setting: {}", workspace);
  }

  if (auto removed = core::delete_rule(db, "default-cron-allow"); !removed) {
    log->warn("Failed to delete legacy cron rule: {}", common::chained_text(removed.error()));
  } else if (*removed) {
    log->info("Deleted legacy default-cron-allow rule (blanket unknown allow)");
  }

  auto flag = core::load_setting(db, "default_rules_created");
  // Any stored value, even an empty one, means the defaults were seeded already, so the function
  // stops here. A failed load does not stop it.
  if (flag && flag->has_value()) return;
  std::string glob = core::computed_workspace_root();
  glob.append("/**");
  log->info("Resolved workspace glob for default rules: {}", glob);
  auto now = common::now_utc();
  // Both default rules share the glob, the timestamp and precedence 550. They differ only in id,
  // action type and notes.
  auto make = [&](const char* id, core::ActionType action, const char* notes) {
    core::Rule rule;
    rule.id = id;
    rule.enabled = true;
    rule.effect = core::Effect::Allow;
    rule.action_type = action;
    rule.target_spec.path_glob = glob;
    rule.precedence = 550;
    rule.created_at = now;
    rule.updated_at = now;
    rule.notes = notes;
    return rule;
  };
  (void)core::upsert_rule(db, make("default-workspace-read", core::ActionType::FsRead,
                                   "Default: AI can read workspace files"));
  (void)core::upsert_rule(db, make("default-workspace-write", core::ActionType::FsWrite,
                                   "Default: AI can write workspace files"));
  (void)core::store_setting(db, "default_rules_created", "true");
  log->info("Created default workspace read/write rules at precedence 550");
}

}  // namespace velmoran::service
