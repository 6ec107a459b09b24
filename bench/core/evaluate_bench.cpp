// evaluate_policy at 10, 100 and 1,000 rules, with its store reads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>

#include "bench_support.h"
#include "velmoran/core/audit_writer.h"
#include "velmoran/core/evaluate.h"
#include "velmoran/core/store_records.h"
#include "velmoran/core/text_forms.h"

namespace velmoran::core {
namespace {

// A realistic mix: every action kind, with paths, hosts, commands and tools; the request below
// matches only the lowest-precedence rule, so every rule is tested.
std::vector<Rule> make_rules(int n) {
  static constexpr ActionType kKinds[] = {ActionType::Exec,         ActionType::FsWrite,
                                          ActionType::FsRead,       ActionType::NetConnect,
                                          ActionType::Channel,      ActionType::AgentSpawn,
                                          ActionType::ConfigChange, ActionType::SecretsUse};
  std::vector<Rule> rules;
  const auto base = std::chrono::sys_days{std::chrono::year{2024} / 1 / 1};
  for (int i = 0; i < n; ++i) {
    Rule r;
    r.id = "rule-" + std::to_string(i);
    r.effect = i % 3 == 0 ? Effect::Allow : (i % 3 == 1 ? Effect::Deny : Effect::Prompt);
    r.action_type = kKinds[i % 8];
    r.precedence = 1000 - i;
    r.created_at = base + std::chrono::minutes{i};
    r.updated_at = r.created_at;
    switch (r.action_type) {
      case ActionType::Exec:
        r.target_spec.cmd_pattern = "tool-" + std::to_string(i) + " *";
        break;
      case ActionType::FsWrite:
      case ActionType::FsRead:
        r.target_spec.path_glob = "/srv/data-" + std::to_string(i) + "/**";
        break;
      case ActionType::NetConnect:
        r.target_spec.host_pattern = "*.example-" + std::to_string(i) + ".com";
        break;
      default:
        r.target_spec.tool_name = "tool_" + std::to_string(i);
    }
    rules.push_back(std::move(r));
  }
  Rule last;
  last.id = "git";
  last.effect = Effect::Allow;
  last.action_type = ActionType::Exec;
  last.precedence = -1;
  last.created_at = base;
  last.updated_at = base;
  last.target_spec.cmd_pattern = "git *";
  rules.back() = last;
  return rules;
}

ActionRequest make_request() {
  ActionRequest r;
  r.request_id = "bench";
  r.action_type = ActionType::Exec;
  r.tool_name = "exec";
  r.subject = "main";
  r.params = Json::parse(R"({"command":"git status --short","cwd":"/srv/elsewhere"})");
  return r;
}

// Evaluates `request` against a store of state.range(0) rules; `rule_id`, when given, is the
// rule that must decide it.
void evaluate_on_store(benchmark::State& state, const char* name, const ActionRequest& request,
                       std::optional<std::string> rule_id) {
  const auto dir = bench::fresh_dir(name);
  auto db = open_database(dir / "velmoran.db");
  if (!db) {
    state.SkipWithError(db.error().message.c_str());
    return;
  }
  for (const Rule& r : make_rules(static_cast<int>(state.range(0)))) (void)upsert_rule(*db, r);
  (void)store_setting(*db, "workspace_root", (dir / "ws").string());
  (void)store_online_mode(*db, OnlineMode::Everything);
  for (auto _ : state) {
    auto d = evaluate_policy(*db, request, ServiceFiles{});
    if (!d || (rule_id && d->rule_id != *rule_id)) {
      state.SkipWithError("unexpected decision");
      break;
    }
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EvaluateWithStore(benchmark::State& state) {
  evaluate_on_store(state, "eval", make_request(), "git");
}
BENCHMARK(BM_EvaluateWithStore)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A file read, as the service benchmark sends it: the path's parents are missing, so it is
// resolved part by part, and every path rule's glob is tried against it.
void BM_EvaluatePathWithStore(benchmark::State& state) {
  ActionRequest request;
  request.request_id = "bench";
  request.action_type = ActionType::FsRead;
  request.tool_name = "read";
  request.subject = "agent-1";
  request.params = Json::parse(R"({"path":"/srv/project/src/main.rs"})");
  evaluate_on_store(state, "eval-path", request, std::nullopt);
}
BENCHMARK(BM_EvaluatePathWithStore)->Arg(100)->Unit(benchmark::kMicrosecond);

// As the service sees it: another connection commits an audit entry before every evaluation,
// so each one starts on a changed database (new WAL snapshot, pages read again).
void BM_EvaluateWithStoreBetweenAudits(benchmark::State& state) {
  const auto dir = bench::fresh_dir("eval-audit");
  auto db = open_database(dir / "velmoran.db");
  if (!db) {
    state.SkipWithError(db.error().message.c_str());
    return;
  }
  for (const Rule& r : make_rules(static_cast<int>(state.range(0)))) (void)upsert_rule(*db, r);
  (void)store_setting(*db, "workspace_root", (dir / "ws").string());
  (void)store_online_mode(*db, OnlineMode::Everything);
  AuditWriter writer(dir / "velmoran.db");
  AuditRecord record;
  record.action_type = ActionType::Exec;
  record.request = Json::parse(R"({"command":"git status --short"})");
  record.decision = AuditDecision::Allow;
  record.rationale = "bench";
  const ActionRequest request = make_request();
  for (auto _ : state) {
    state.PauseTiming();
    if (!bench::append_durably(writer, record)) {
      state.SkipWithError("audit append failed");
      break;
    }
    state.ResumeTiming();
    auto d = evaluate_policy(*db, request, ServiceFiles{});
    if (!d || d->rule_id != "git") {
      state.SkipWithError("unexpected decision");
      break;
    }
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateWithStoreBetweenAudits)
    ->Arg(100)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmoran::core
