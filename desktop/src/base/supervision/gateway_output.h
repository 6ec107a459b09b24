// The gateway's output reaches the app through a pipe: the app alone writes logs/gateway.log,
// so the agent never holds a descriptor of the log. While reading, the app keeps what the
// current run (one start by the app) printed, for probes that ask about it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/unique_fd.h"

namespace base {

// gateway.log is cut at this size: the full file becomes "gateway.log.1" (replacing the one
// before) and a new one starts.
inline constexpr std::uint64_t kGatewayLogRotateBytes = 10 * 1024 * 1024;
std::filesystem::path rotated_gateway_log(const std::filesystem::path& log_path);

// Starts a new run: a reader thread appends every line read from `output` to `log_path` (a
// line cut at 4 KiB, marked) until the pipe closes. Returns the new run's id (1, 2, ...).
std::uint64_t begin_gateway_run(common::UniqueFd output, const std::filesystem::path& log_path);

// The current run's id; 0 before the first start.
std::uint64_t gateway_run_id();

// Whether the current run printed a line of the gateway's own form with `tag` whose message
// starts with `start` (see gateway_line.h). Lines are kept up to a cap (the first ones and the
// latest ones).
bool gateway_run_saw(std::string_view tag, std::string_view start);

// How many reload lines the current run printed.
std::uint64_t gateway_run_reloads();

// Called on the reader's thread for each reload line of the current run, with its run id; it
// must return at once. One listener; a later call replaces it.
void set_gateway_reload_listener(std::function<void(std::uint64_t run)> listener);

// Waits up to `limit` until the reader of `run` has read to the end (every holder of the
// pipe gone), so its last lines are in the log; whether it has.
bool wait_gateway_output_end(std::uint64_t run, std::chrono::milliseconds limit);

}  // namespace base
