// Temp stores for the benchmarks; results of the runs, so ratios can be printed at the end.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace velmoran::core::bench {

// A fresh folder on the same disk as the temp folder (or $QM_BENCH_DIR); removed at exit.
std::filesystem::path fresh_dir(const std::string& name);

// items_per_second of each finished run, by run name.
std::map<std::string, double>& rates();

}  // namespace velmoran::core::bench
