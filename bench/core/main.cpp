// Runs the core benchmarks, then prints the ratios the targets are stated in.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>

#include "bench_support.h"
#include "common/log.h"

namespace {

// Copies selected counters of each run into bench::rates() before printing the usual console
// table: items_per_second is stored under the run's name, and the other counters under the name
// plus "#counter".
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregate rows such as mean or median are skipped, so only per-run results are kept; a
      // repeated run with the same name overwrites the earlier value.
      if (run.run_type != Run::RT_Iteration) continue;
      for (const char* counter : {"items_per_second", "ratio", "audit_per_s", "plain_per_s"}) {
        auto it = run.counters.find(counter);
        if (it == run.counters.end()) continue;
        // Example: the "ratio" counter of an interleaved run is stored as its run name followed by
        // "#ratio".
        const std::string suffix =
            std::string(counter) == "items_per_second" ? "" : std::string("#") + counter;
        velmoran::core::bench::rates()[run.benchmark_name() + suffix] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// The value of the run whose name starts with `family`, has (or lacks) `marker` and ends
// with `suffix` ("" for items per second, "#ratio" etc. for a counter).
std::optional<double> rate(const std::string& family, const std::string& marker, bool with,
                           const std::string& suffix = "") {
  // Returns the first match in the map's sorted order; the family has to be followed by "/", so a
  // run named by the family alone never matches.
  for (const auto& [name, value] : velmoran::core::bench::rates()) {
    // An empty suffix means the items-per-second value, whose key has no '#'; any other suffix has
    // to end the name exactly.
    const bool has_suffix =
        suffix.empty() ? name.find('#') == std::string::npos
                       : name.size() > suffix.size() &&
                             name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    if (name.rfind(family + "/", 0) == 0 && has_suffix &&
        (name.find(marker) != std::string::npos) == with) {
      return value;
    }
  }
  return std::nullopt;
}

void interleaved(const char* label, bool eight) {
  auto r = rate("BM_AuditVsPlainInterleaved", "audit_threads:8", eight, "#ratio");
  auto a = rate("BM_AuditVsPlainInterleaved", "audit_threads:8", eight, "#audit_per_s");
  auto p = rate("BM_AuditVsPlainInterleaved", "audit_threads:8", eight, "#plain_per_s");
  // If any of the three values is missing, for example because that run was filtered out, the line
  // is left out.
  if (!r || !a || !p) return;
  std::printf("%-58s %6.2f  (%.0f/s vs %.0f/s)\n", label, *r, *a, *p);
}

void ratio(const char* label, std::optional<double> numerator, std::optional<double> denominator) {
  // A missing value or a denominator of zero or below leaves the line out rather than dividing by
  // it.
  if (!numerator || !denominator || *denominator <= 0) return;
  std::printf("%-58s %6.2f  (%.0f/s vs %.0f/s)\n", label, *numerator / *denominator, *numerator,
              *denominator);
}

}  // namespace

int main(int argc, char** argv) {
  common::LogOptions log_options;
  // The evaluation warns on every request outside the workspace; keep the table readable.
  log_options.default_filter = "error,velmoran_core::policy=error";
  log_options.env_var = "QM_BENCH_LOG";
  (void)common::init_logging(log_options);
  benchmark::Initialize(&argc, argv);
  // Unknown arguments end the program with status 1 before anything runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  // The recording reporter must be the one passed here, or rates() stays empty and every ratio
  // line below is left out.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\nAudit appends / plain one-row commits, same disk (target >= 0.70).\n");
  std::printf("Interleaved rounds (the fair figure: disk drift hits both sides alike):\n");
  interleaved("  audit 1 thread / plain 1 thread", false);
  interleaved("  audit 8 threads (group commit) / plain 1 thread", true);
  std::printf("Back-to-back runs (drift between the runs shows up here):\n");
  // Each ratio compares one thread of audit appends with one thread of plain commits by excluding
  // runs named with "threads:8".
  ratio("  audit 1 thread / plain 1 thread", rate("BM_AuditAppend", "threads:8", false),
        rate("BM_PlainCommit", "threads:8", false));
  ratio("  audit 8 threads / plain 1 thread", rate("BM_AuditAppend", "threads:8", true),
        rate("BM_PlainCommit", "threads:8", false));
  ratio("  audit 8 threads / plain 8 threads", rate("BM_AuditAppend", "threads:8", true),
        rate("BM_PlainCommit", "threads:8", true));
  return 0;
}
