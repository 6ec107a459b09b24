// A new prompt as the texts it is stored as: made on the caller's thread, so that a writer
// that stores it beside an audit entry only binds them.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "velmoran/core/records.h"
#include "velmoran/core/store.h"

namespace velmoran::core {

struct PromptRow {
  std::string id;
  std::optional<std::string> correlation_id;
  std::string request_json;  // the request's stored form: redacted, bounded
  std::string action_type;
  std::optional<std::string> subject;
  std::string created_at;
  std::string expires_at;
};

PromptRow prompt_row(const NewPrompt& prompt);
// Decision columns NULL.
common::Status insert_prompt_row(PolicyDb& db, const PromptRow& row);

}  // namespace velmoran::core
