/*
 * Gives each benchmark a new folder made by mkdtemp under $QM_BENCH_DIR or the system temp folder,
 * and lists every such folder in a function-local static whose destructor removes them all at
 * process exit. Also holds the process-wide map of run rates, and turns the writer's
 * callback-based submit into a blocking call by waiting on a promise.
 */
#include "bench_support.h"

#include <stdlib.h>

#include <cstdlib>
#include <future>
#include <vector>

namespace velmoran::core::bench {

namespace {

struct Cleanup {
  std::vector<std::filesystem::path> dirs;
  ~Cleanup() {
    std::error_code ec;
    for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
  }
};

Cleanup& cleanup() {
  static Cleanup c;
  return c;
}

}  // namespace

std::filesystem::path fresh_dir(const std::string& name) {
  const char* base = std::getenv("QM_BENCH_DIR");
  std::filesystem::path root = base != nullptr ? base : std::filesystem::temp_directory_path();
  std::string tmpl = (root / ("qm-bench-" + name + "-XXXXXX")).string();
  std::filesystem::path dir = ::mkdtemp(tmpl.data());
  cleanup().dirs.push_back(dir);
  return dir;
}

std::map<std::string, double>& rates() {
  static std::map<std::string, double> r;
  return r;
}

common::Result<AuditEntry> append_durably(AuditWriter& writer, const AuditRecord& record) {
  std::promise<common::Result<AuditEntry>> promise;
  auto result = promise.get_future();
  writer.submit(record,
                [&promise](common::Result<AuditEntry> e) { promise.set_value(std::move(e)); });
  // get() blocks until the callback has set the value, which keeps the promise captured by
  // reference alive for as long as the callback needs it.
  return result.get();
}

}  // namespace velmoran::core::bench
