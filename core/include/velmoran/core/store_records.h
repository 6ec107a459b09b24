// Store operations on rules, grants, prompts and secrets. Each is one statement on the
// caller's connection; "found" results are true when a row changed.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "velmoran/core/records.h"
#include "velmoran/core/store.h"

namespace velmoran::core {

// Precedence descending, then created_at ascending (text order); disabled rules included.
common::Result<std::vector<Rule>> list_rules(PolicyDb& db);
common::Result<std::optional<Rule>> get_rule(PolicyDb& db, std::string_view id);
// INSERT OR REPLACE of all eleven columns (created_at included).
common::Status upsert_rule(PolicyDb& db, const Rule& rule);
common::Result<bool> delete_rule(PolicyDb& db, std::string_view id);
common::Result<bool> set_rule_enabled(PolicyDb& db, std::string_view id, bool enabled);

common::Status insert_grant(PolicyDb& db, const Grant& grant);
common::Result<bool> delete_grant(PolicyDb& db, std::string_view id);
// Not expired and remaining_uses absent or > 0; newest created_at first.
common::Result<std::vector<Grant>> list_active_grants(PolicyDb& db);

// Stores the request in its stored form (redacted, bounded); decision columns NULL.
common::Status insert_prompt(PolicyDb& db, const NewPrompt& prompt);
common::Result<std::optional<Prompt>> get_prompt(PolicyDb& db, std::string_view id);
// Only while undecided: the first decision wins.
common::Result<bool> decide_prompt(PolicyDb& db, std::string_view id, std::string_view decision,
                                   std::string_view scope);
// Undecided and not expired; oldest first.
common::Result<std::vector<Prompt>> list_pending_prompts(PolicyDb& db);

// Ordered by name (byte order).
common::Result<std::vector<Secret>> list_secrets(PolicyDb& db);
// Replaces every row with the same id or the same name.
common::Status upsert_secret(PolicyDb& db, const Secret& secret);
common::Result<bool> delete_secret(PolicyDb& db, std::string_view id);

}  // namespace velmoran::core
