// Output read as lines without holding more than one line's cap of an unfinished line: a
// program that prints one endless line costs a fixed amount of memory.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/unique_fd.h"

namespace base {

inline constexpr std::size_t kLineCap = 16 * 1024;

struct OutputLine {
  std::string text;  // without its line end
  bool cut = false;  // longer than the cap: the rest of it was dropped
};

class LineSplitter {
 public:
  explicit LineSplitter(std::size_t cap = kLineCap) : cap_(cap) {}

  // Takes the next bytes of the stream; `line` gets each finished line, and a line that passes
  // the cap as soon as it does (its rest is dropped up to its end).
  void feed(std::string_view bytes, const std::function<void(OutputLine)>& line);
  // The unfinished line at the end of the stream, if any.
  std::optional<OutputLine> finish();

 private:
  std::size_t cap_;
  std::string pending_;
  bool dropping_ = false;  // inside a line already handed on as cut
};

// A program's output pipe read to its end as lines of at most `cap` bytes (LineSplitter's),
// by one reader.
class LineReader {
 public:
  LineReader(common::UniqueFd pipe, std::size_t cap) : pipe_(std::move(pipe)), splitter_(cap) {}

  // The next line, waiting for it; nothing once every holder of the pipe's write end is gone
  // and the last line was handed on.
  std::optional<OutputLine> next();
  // Whether next() has a line without reading again: what one read brought is all handed on
  // when not.
  bool holds_line() const { return !lines_.empty(); }

 private:
  common::UniqueFd pipe_;
  LineSplitter splitter_;
  std::deque<OutputLine> lines_;
};

}  // namespace base
