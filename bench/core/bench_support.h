// Temp stores for the benchmarks; results of the runs, so ratios can be printed at the end.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "velmoran/core/audit_writer.h"

namespace velmoran::core::bench {

// A fresh folder on the same disk as the temp folder (or $QM_BENCH_DIR); removed at exit.
std::filesystem::path fresh_dir(const std::string& name);

// Submits and waits for the writer's answer.
common::Result<AuditEntry> append_durably(AuditWriter& writer, const AuditRecord& record);

// items_per_second of each finished run, by run name.
std::map<std::string, double>& rates();

}  // namespace velmoran::core::bench
