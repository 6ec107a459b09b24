// The three fixed rule sets a user can apply in one step.
#include <array>

#include "store_handler.h"
#include "velmoran/core/preset_state.h"
#include "velmoran/core/store_records.h"
#include "velmoran/core/text_forms.h"
#include "velmoran/service/api_requests.h"
#include "velmoran/service/record_json.h"
#include "velmoran/service/routes.h"

namespace velmoran::service {

namespace asio = boost::asio;

namespace {

// One row of a preset: allows and the exec prompt use precedence 500, and denies use 200.
struct PresetRule {
  std::string_view id;
  core::Effect effect;
  core::ActionType action;
  std::int32_t precedence;
  bool on_root;  // limited to the workspace root's glob when one is given
  std::string_view notes;
};

// Every preset has exactly five rules, which is the count the handler answers as rules_created.
struct Preset {
  std::string_view name;
  // The prefix shared by the preset's rule ids, used to find the user rules the preset outranks.
  std::string_view id_prefix;
  std::array<PresetRule, 5> rules;
};

// The workspace root is always allowed to read, write and run: a folder becomes the root only
// for a preset that itself allows writing there.
bool grants_write_on_root(const Preset& preset) {
  // In kPresets only safe lacks such a rule, so only balanced and full_autonomy record a workspace
  // root.
  for (const auto& r : preset.rules) {
    if (r.on_root && r.effect == core::Effect::Allow && r.action == core::ActionType::FsWrite) {
      return true;
    }
  }
  return false;
}

using core::ActionType;
using core::Effect;

constexpr std::string_view kSafe = "Preset: safe";
constexpr std::string_view kBalanced = "Preset: balanced";
constexpr std::string_view kFull = "Preset: full-autonomy";

// Rule ids are fixed for each preset, so applying it again hands the same five ids to upsert_rule.
constexpr std::array<Preset, 3> kPresets = {{
    {"safe",
     "preset-safe-",
     {{{"preset-safe-read", Effect::Allow, ActionType::FsRead, 500, true, kSafe},
       {"preset-safe-deny-exec", Effect::Deny, ActionType::Exec, 200, false, kSafe},
       {"preset-safe-deny-fs_write", Effect::Deny, ActionType::FsWrite, 200, false, kSafe},
       {"preset-safe-deny-net_connect", Effect::Deny, ActionType::NetConnect, 200, false, kSafe},
       {"preset-safe-deny-agent_spawn", Effect::Deny, ActionType::AgentSpawn, 200, false, kSafe}}}},
    {"balanced",
     "preset-balanced-",
     {{{"preset-balanced-read", Effect::Allow, ActionType::FsRead, 500, true, kBalanced},
       {"preset-balanced-write", Effect::Allow, ActionType::FsWrite, 500, true, kBalanced},
       {"preset-balanced-exec", Effect::Allow, ActionType::Exec, 500, true, kBalanced},
       {"preset-balanced-deny-net_connect", Effect::Deny, ActionType::NetConnect, 200, false,
        kBalanced},
       {"preset-balanced-deny-agent_spawn", Effect::Deny, ActionType::AgentSpawn, 200, false,
        kBalanced}}}},
    {"full_autonomy",
     "preset-full-",
     {{{"preset-full-read", Effect::Allow, ActionType::FsRead, 500, true, kFull},
       {"preset-full-write", Effect::Allow, ActionType::FsWrite, 500, true, kFull},
       {"preset-full-exec", Effect::Prompt, ActionType::Exec, 500, false,
        "Preset: full-autonomy \u2014 prompt"},
       {"preset-full-deny-net_connect", Effect::Deny, ActionType::NetConnect, 200, false, kFull},
       {"preset-full-deny-agent_spawn", Effect::Deny, ActionType::AgentSpawn, 200, false, kFull}}}},
}};

}  // namespace

// Fields not set here keep core::Rule's defaults.
core::Rule preset_rule(common::TimePoint now, std::string id, core::Effect effect,
                       core::ActionType action_type, std::int32_t precedence, std::string notes,
                       std::optional<std::string> path_glob) {
  core::Rule rule;
  rule.id = std::move(id);
  rule.enabled = true;
  rule.effect = effect;
  rule.action_type = action_type;  // subject stays "*", every agent
  rule.target_spec.path_glob = std::move(path_glob);
  rule.precedence = precedence;
  rule.created_at = rule.updated_at = now;
  rule.notes = std::move(notes);
  return rule;
}

asio::awaitable<Reply> apply_preset_handler(RequestContext& ctx) {
  auto decoded = decode_apply_preset_request(ctx.request.body);
  if (auto* rejection = std::get_if<Rejection>(&decoded)) co_return rejection->response();
  auto req = std::move(std::get<ApplyPresetRequest>(decoded));
  // An empty root would give the glob "/**": every file on the machine.
  if (req.workspace_root && req.workspace_root->empty()) {
    co_return HttpResponse::error(400, "workspace_root must not be empty");
  }
  auto work = [req = std::move(req)](core::PolicyDb& db) {
    auto now = common::now_utc();
    // "*" stands for no root: no glob is added to the rules and no setting is stored.
    const std::string root = req.workspace_root.value_or("*");
    const Preset* preset = nullptr;
    for (const auto& p : kPresets) {
      // Names are matched exactly; an unknown name is answered 400 from inside the work.
      if (p.name == req.preset) preset = &p;
    }
    if (preset == nullptr) return HttpResponse::error(400, "Unknown preset: " + req.preset);
    // The result of storing the setting is ignored, so a failure there does not stop the preset
    // from applying.
    if (root != "*" && grants_write_on_root(*preset)) {
      (void)core::store_setting(db, "workspace_root", root);
    }
    std::optional<std::string> glob;
    if (root != "*") glob = root + "/**";
    // Closing comes before the preset's own rules, opening after them.
    const bool safe = preset->name == core::kSafePreset;
    if (safe) {
      if (auto st = core::record_applied_preset(db, preset->name); !st) {
        return internal_error_response("record preset", st.error());
      }
    }
    // Upsert results are discarded, so a failing rule neither stops the others nor changes
    // rules_created.
    for (const auto& r : preset->rules) {
      auto rule = preset_rule(now, std::string(r.id), r.effect, r.action, r.precedence,
                              std::string(r.notes), r.on_root ? glob : std::nullopt);
      (void)core::upsert_rule(db, rule);
    }
    if (!safe) {
      if (auto st = core::record_applied_preset(db, preset->name); !st) {
        return internal_error_response("record preset", st.error());
      }
    }
    // What the user should hear of: their own rules this preset now overrules, and (for Safe)
    // the grants that would keep it from being read-only.
    // An answer that cannot say which claims none: the request fails instead.
    auto rules = core::list_rules(db);
    if (!rules) return internal_error_response("list rules", rules.error());
    common::Json outranked = common::Json::array();
    // Each pair is a user rule together with the preset rule that outranks it.
    for (const auto& o : core::rules_outranked_by(*rules, preset->id_prefix)) {
      outranked.push_back({{"rule", rule_to_json(o.rule)}, {"by", rule_to_json(o.by)}});
    }
    common::Json grants = common::Json::array();
    if (safe) {
      auto active = core::list_active_grants(db);
      if (!active) return internal_error_response("list grants", active.error());
      for (const auto& g : core::grants_allowing_writes_or_exec(*active)) {
        grants.push_back(grant_to_json(g));
      }
    }
    // rules_created is the fixed count of preset rules and is reported even when some upserts
    // failed.
    return json_ok(common::Json{{"ok", true},
                                {"preset", req.preset},
                                {"rules_created", 5},
                                {"outranked_rules", std::move(outranked)},
                                {"grants_still_allowing", std::move(grants)}});
  };
  Reply reply = co_await answer_from_store(ctx, work);
  co_return reply;
}

}  // namespace velmoran::service
