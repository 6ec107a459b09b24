/*
 * Turns a byte stream into lines of bounded size, and reads a pipe that way. LineSplitter holds
 * the unfinished line in pending_; LineReader feeds each read into it and queues the lines that
 * come out, handing them on one per next() and reading again only once the queue is empty.
 */
#include "base/supervision/line_stream.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace base {

void LineSplitter::feed(std::string_view bytes, const std::function<void(OutputLine)>& line) {
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    if (!dropping_) {
      // pending_ is only filled up to cap_, so this never wraps.
      const std::size_t room = cap_ - pending_.size();
      if (piece.size() <= room) {
        pending_.append(piece);
      } else {
        pending_.append(piece.substr(0, room));
        // With a cap of 4, "abcdefg\n" gives "abcd" as cut here; its newline then emits nothing
        // and only clears dropping_.
        line({std::exchange(pending_, {}), true});
        dropping_ = true;
      }
    }
    if (nl == std::string_view::npos) return;
    if (!dropping_) line({std::exchange(pending_, {}), false});
    dropping_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

std::optional<OutputLine> LineSplitter::finish() {
  dropping_ = false;
  if (pending_.empty()) return std::nullopt;
  return OutputLine{std::exchange(pending_, {}), false};
}

std::optional<OutputLine> LineReader::next() {
  const auto keep = [this](OutputLine line) { lines_.push_back(std::move(line)); };
  while (lines_.empty() && pipe_) {
    // Small reads: what one read holds is kept as lines until they are taken.
    char buf[16384];
    const ssize_t got = ::read(pipe_.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      pipe_.reset();
      if (auto last = splitter_.finish()) keep(std::move(*last));
      break;
    }
    splitter_.feed(std::string_view(buf, static_cast<std::size_t>(got)), keep);
  }
  if (lines_.empty()) return std::nullopt;
  OutputLine line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

}  // namespace base
