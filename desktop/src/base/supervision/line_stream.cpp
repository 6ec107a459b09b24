#include "base/supervision/line_stream.h"

#include <utility>

namespace base {

void LineSplitter::feed(std::string_view bytes, const std::function<void(OutputLine)>& line) {
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    if (!dropping_) {
      const std::size_t room = cap_ - pending_.size();
      if (piece.size() <= room) {
        pending_.append(piece);
      } else {
        pending_.append(piece.substr(0, room));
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

}  // namespace base
