/*
 * Reads and changes the config's agents.defaults.model, which holds the primary model and its
 * ordered fallbacks. Reads go through read_config and priority_of, which tolerate missing or
 * odd-typed members. Writes go through edit_agent_config and defaults_object, which refuse to
 * replace anything that is not an object. After a real change, switch_chat_model also restarts the
 * gateway through the GatewayRestart it is handed.
 */
#include "commands/providers/model_priority.h"

#include <optional>
#include <vector>

#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/json_file.h"
#include "commands/providers/logging.h"

namespace commands::providers {

namespace {

using base::find_member;
using common::Json;

struct Priority {
  std::string primary;
  std::vector<std::string> fallbacks;
};

common::Result<Json> read_config() {
  auto file = base::read_json_file(base::agent_config_path());
  // Invalid means the file was read but did not parse. Every other state that is not Ok is a read
  // failure, and there an empty error text reads as "file not found".
  switch (file.state) {
    case base::ReadState::Ok:
      return std::move(file.doc);
    case base::ReadState::Invalid:
      return common::Error{"Failed to parse config: " + file.error};
    default:
      return common::Error{"Failed to read config: " +
                           (file.error.empty() ? std::string("file not found") : file.error)};
  }
}

Priority priority_of(const Json& config) {
  Priority p;
  const Json* model = base::find_path(config, {"agents", "defaults", "model"});
  if (!model) return p;
  if (const Json* primary = find_member(*model, "primary"); primary && primary->is_string()) {
    p.primary = primary->get<std::string>();
  }
  if (const Json* list = find_member(*model, "fallbacks"); list && list->is_array()) {
    // Entries that are not strings are dropped from the result without being reported.
    for (const auto& item : *list) {
      if (item.is_string()) p.fallbacks.push_back(item.get<std::string>());
    }
  }
  return p;
}

// "a" -> "a", "a|b" -> "b", "a|b|c" -> "b", "a|" -> "".
std::string reduce(const std::string& value) {
  auto bar = value.find('|');
  if (bar == std::string::npos) return value;
  auto rest = value.substr(bar + 1);
  return rest.substr(0, rest.find('|'));
}

// The priority page's text for a config whose root is not an object.
constexpr const char* kRootNotObject = "Failed to write config: config.json is not a JSON object";

// `agents.defaults` as an object, created where missing. A root, `agents` or `defaults` of
// another kind is the user's to mend: nothing is replaced.
common::Result<Json*> defaults_object(Json& config) {
  if (!config.is_object()) return common::Error{kRootNotObject};
  Json* agents = base::object_member(config, "agents");
  if (!agents) return common::Error{"Failed to write config: agents is not a JSON object"};
  Json* defaults = base::object_member(*agents, "defaults");
  if (!defaults) {
    return common::Error{"Failed to write config: agents.defaults is not a JSON object"};
  }
  return defaults;
}

// ["a", "b"]: quoted and escaped as JSON texts, ", " between them.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    // to_compact of a JSON string returns it quoted and escaped, e.g. a"b becomes "a\"b".
    out += common::to_compact(Json(items[i]));
  }
  return out + "]";
}

Json model_object(const std::string& primary, const std::vector<std::string>& fallbacks) {
  return Json{{"fallbacks", fallbacks}, {"primary", primary}};
}

}  // namespace

common::Result<std::string> read_model_priority() {
  auto config = read_config();
  if (!config) return config.error();
  auto p = priority_of(*config);
  return common::to_compact(model_object(p.primary, p.fallbacks));
}

common::Result<std::string> save_model_priority(const std::string& primary,
                                                const std::string& fallback1,
                                                const std::string& fallback2) {
  // A primary that reduces to nothing, such as "a|", is treated like an empty one.
  const std::string chosen = primary.empty() ? std::string() : reduce(primary);
  // An agent without a primary model cannot answer at all.
  if (chosen.empty()) return common::Error{"Choose a primary model before saving the priority."};
  std::vector<std::string> fallbacks;
  // Empty fallbacks, and ones that reduce to nothing, are left out, so the list holds zero to two
  // entries in the order given.
  for (const std::string* f : {&fallback1, &fallback2}) {
    if (f->empty()) continue;
    auto reduced = reduce(*f);
    if (!reduced.empty()) fallbacks.push_back(std::move(reduced));
  }
  auto written = base::edit_agent_config(
      [&](Json& config) -> common::Status {
        auto defaults = defaults_object(config);
        if (!defaults) return defaults.error();
        (**defaults)["model"] = model_object(chosen, fallbacks);
        return {};
      },
      kRootNotObject);
  if (!written) return written.error();
  // The confirmation echoes the reduced values: primary "x|a/b" with fallback "c/d" gives "Saved.
  // Primary: a/b, Fallbacks: ["c/d"]".
  return "Saved. Primary: " + chosen + ", Fallbacks: " + quoted_list(fallbacks);
}

common::Result<std::string> switch_chat_model(const std::string& model_id,
                                              const GatewayRestart& restart) {
  if (model_id.empty()) return common::Error{"model_id is required"};
  auto config = read_config();
  if (!config) return config.error();
  // Choosing the current primary returns at once, with no write and no restart.
  if (model_id == priority_of(*config).primary) return model_id;
  auto written = base::edit_agent_config(
      [&](Json& current) -> common::Status {
        // The priority is read again from the document handed to the edit, not from the earlier
        // read, so the move applies to what is being written.
        const Priority old = priority_of(current);
        std::vector<std::string> fallbacks;
        // The old primary becomes the first fallback, and the new model leaves the fallbacks: with
        // primary a and fallbacks [b, c], switching to b gives primary b with fallbacks [a, c].
        if (!old.primary.empty()) fallbacks.push_back(old.primary);
        for (const auto& f : old.fallbacks) {
          if (f != model_id && f != old.primary) fallbacks.push_back(f);
        }
        auto defaults = defaults_object(current);
        if (!defaults) return defaults.error();
        (**defaults)["model"] = model_object(model_id, fallbacks);
        return {};
      },
      kRootNotObject);
  if (!written) return written.error();
  log()->info("switch_chat_model: primary set to {}, restarting gateway", model_id);
  // A failed restart leaves the saved config in place, and the error says so.
  if (auto restarted = restart(); !restarted) {
    return common::caused_by("Config saved but gateway restart failed", restarted.error());
  }
  return model_id;
}

}  // namespace commands::providers
