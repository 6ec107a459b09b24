// A run's output as errors show it, logs keep it and parsers read it: bounded lines, and a cut
// output never taken for a whole one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/supervision/sandboxed_run.h"
#include "common/result.h"

namespace base {

// What a parser answers for an output that was cut at the cap.
inline constexpr const char* kOutputTooLarge = "output too large";

// `line` (valid UTF-8) cut to `width` code points, "…" marking the cut.
std::string cut_line(std::string_view line, std::size_t width);

// The last `lines` lines of `text` (decoded as UTF-8, blank ends trimmed), each cut to
// `width` characters with "…" where cut, with a note of lines left out before them and of
// `dropped` bytes the capture did not keep.
std::string bounded_output(std::string_view text, std::uint64_t dropped, std::size_t lines,
                           std::size_t width);

// For an error: its last 5 lines, each at most 300 characters.
inline std::string output_tail(std::string_view text, std::uint64_t dropped = 0) {
  return bounded_output(text, dropped, 5, 300);
}

// For a log: its last 100 lines, each at most 500 characters.
inline std::string output_for_log(std::string_view text, std::uint64_t dropped = 0) {
  return bounded_output(text, dropped, 100, 500);
}

// What of a stream's bytes may be shown (secrets and private details taken out).
using OutputFilter = std::function<std::string(std::string_view)>;

// Whether a failed run's stdout joins its stderr in the error: where stdout carries the
// program's reason too (a warning on stderr must not hide it), or only where stderr says
// nothing (stdout is a prompt or progress).
enum class StdoutInError { Always, WhenStderrSaysNothing };

// A failed run's own words for an error: the tail of stderr, then the tail of stdout as
// `stdout_in` says, each passed through `shown` first. Empty when neither says anything.
std::string run_error_text(const RunResult& run, StdoutInError stdout_in,
                           const OutputFilter& shown = {});

// A run's whole stdout, for a parser; "output too large" when the cap cut it.
common::Result<std::string_view> whole_stdout(const RunResult& run);

}  // namespace base
