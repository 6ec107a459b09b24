// JSON forms of the policy records in API answers and the strict reader of an imported rule.
#pragma once

#include "common/json.h"
#include "common/strict_json.h"
#include "velmoran/core/records.h"

namespace velmoran::service {

// API time text: UTC with "Z" and a fraction of 0, 3, 6 or 9 digits.
std::string api_time(common::TimePoint t);

common::Json target_spec_to_json(const core::TargetSpec& spec);
common::Json scope_to_json(const core::Scope& scope);
common::Json rule_to_json(const core::Rule& rule);
common::Json grant_to_json(const core::Grant& grant);
common::Json secret_to_json(const core::Secret& secret);
common::Json audit_entry_to_json(const core::AuditEntry& entry);

// Reads one value at the reader's place; object or array form, exact member and variant names.
common::strict_json::MaybeError read_rule(common::strict_json::Reader& r, core::Rule& out);

}  // namespace velmoran::service
