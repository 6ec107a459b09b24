// Runs the core benchmarks, then prints the ratios the targets are stated in.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>

#include "bench_support.h"
#include "common/log.h"

namespace {

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end() && run.run_type == Run::RT_Iteration) {
        velmoran::core::bench::rates()[run.benchmark_name()] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// The rate of the run whose name starts with `family` and has (or lacks) "threads:8".
std::optional<double> rate(const std::string& family, bool threaded) {
  for (const auto& [name, value] : velmoran::core::bench::rates()) {
    if (name.rfind(family + "/", 0) == 0 &&
        (name.find("threads:8") != std::string::npos) == threaded) {
      return value;
    }
  }
  return std::nullopt;
}

void ratio(const char* label, std::optional<double> numerator, std::optional<double> denominator) {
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
  common::init_logging(log_options);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\nRatios measured in this run (target >= 0.70):\n");
  ratio("audit append, 1 thread / plain one-row commit, 1 thread", rate("BM_AuditAppend", false),
        rate("BM_PlainCommit", false));
  ratio("audit append, 8 threads / plain one-row commit, 1 thread", rate("BM_AuditAppend", true),
        rate("BM_PlainCommit", false));
  ratio("audit append, 8 threads / plain one-row commit, 8 threads", rate("BM_AuditAppend", true),
        rate("BM_PlainCommit", true));
  return 0;
}
