/*
 * Reads what gets appended to inbox files that are held open after their names are gone, and
 * queues it until an import commits it. read_settled reads from an offset to the end under
 * kInboxMaxBytes. When the size changed during the read, it cuts the text back to the last whole
 * "---" block. HeldInboxes keeps up to kMaxHeld descriptors, each with its read offset, last seen
 * size and last change time. gather appends new bytes to pending_; take gathers from every file
 * and returns all of pending_; commit drops exactly that prefix. has_room lets go of files that
 * have been quiet for kQuietMs, make_room also of the one changed longest ago, and hold adds a
 * file only after make_room succeeds.
 */
#include "commands/memory/inbox_tails.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/supervision/supervision_clock.h"
#include "commands/memory/logging.h"
#include "common/beneath.h"
#include "common/text.h"

namespace commands::memory {

namespace fs = std::filesystem;

namespace {

// Just past the last "---" line that has its line end, or 0.
std::size_t whole_blocks_end(std::string_view text) {
  // For "a\n---\nb\n---" the last "---" has no newline, so the result is 6, just past the first
  // "---\n".
  std::size_t end = 0;
  for (std::size_t from = 0; from < text.size();) {
    const auto nl = text.find('\n', from);
    if (nl == std::string_view::npos) break;
    if (common::trim_ascii_space(text.substr(from, nl - from)) == "---") end = nl + 1;
    from = nl + 1;
  }
  return end;
}

}  // namespace

common::Result<std::string> read_settled(int fd, std::uint64_t from, const fs::path& shown) {
  std::string out;
  char buf[16384];
  for (;;) {
    // pread takes its offset explicitly and leaves the descriptor's own offset alone. The next
    // read starts at from plus what is read so far.
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(from + out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::Error{"cannot read " + shown.string(), std::strerror(errno)};
    if (n == 0) break;
    // The cap is checked before appending: once the bytes past `from` would exceed it, the whole
    // read fails and nothing is returned.
    if (out.size() + static_cast<std::size_t>(n) > kInboxMaxBytes) {
      return common::Error{shown.string() + " is larger than " + common::size_text(kInboxMaxBytes)};
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return common::Error{"cannot inspect " + shown.string(), std::strerror(errno)};
  }
  // A size that differs from the end of the read, whether grown or shrunk, counts as unsettled.
  // With no "---" line at all, the result is empty.
  if (static_cast<std::uint64_t>(st.st_size) != from + out.size()) {
    out.resize(whole_blocks_end(out));
  }
  return out;
}

HeldInboxes::Gathered HeldInboxes::gather(Held& h, const fs::path& shown) {
  struct stat st {};
  if (::fstat(h.fd.get(), &st) != 0) return Gathered::Unreadable;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // changed moves only when the size differs from the last look. has_room's quiet check and
  // make_room's order both rely on it.
  if (size != h.seen) h.changed = std::chrono::steady_clock::now();
  h.seen = size;
  // Cut short and written again: all it holds now came after the last read.
  if (size < h.read) h.read = 0;
  auto text = read_settled(h.fd.get(), h.read, shown);
  if (!text) {
    log()->warn("import_memory_inbox: let go of an inbox moved aside earlier: {}",
                common::chained_text(text.error()));
    return Gathered::Unreadable;
  }
  // One file's worth at a time at most; the rest waits for the next import.
  if (pending_.size() + text->size() > max_pending_) return Gathered::Later;
  // The separating newline makes each piece start on a line of its own.
  if (!pending_.empty() && !pending_.ends_with('\n') && !text->empty()) pending_ += '\n';
  pending_ += *text;
  h.read += text->size();
  return Gathered::All;
}

bool HeldInboxes::let_go(std::vector<Held>::iterator it, const fs::path& shown) {
  // Unreadable also counts as let go: the file is dropped even though its bytes were not read.
  if (gather(*it, shown) == Gathered::Later) return false;
  held_.erase(it);
  return true;
}

std::string HeldInboxes::take(const fs::path& shown) {
  for (auto it = held_.begin(); it != held_.end();) {
    // Files answering Later stay held with their offsets unchanged.
    if (gather(*it, shown) == Gathered::Unreadable) {
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  // This covers everything pending, including text from earlier takes that were never committed,
  // so a take with no commit after it hands the same text out again.
  taken_ = pending_.size();
  return pending_;
}

void HeldInboxes::commit() {
  // Only the prefix the last take gave is dropped. Text that let_go gathered after that take stays
  // for the next one.
  pending_.erase(0, taken_);
  taken_ = 0;
}

bool HeldInboxes::has_room(const fs::path& shown) {
  if (held_.size() < kMaxHeld) return true;
  // i advances only when the file at i stays. An erase shifts the next file into i. The loop stops
  // as soon as there is room.
  for (std::size_t i = 0; i < held_.size() && held_.size() >= kMaxHeld;) {
    const Held& h = held_[i];
    struct stat st {};
    const bool same =
        ::fstat(h.fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == h.seen;
    // A file is let go only when its size still matches the last look and has not changed for
    // kQuietMs.
    if (!same || base::elapsed_ms(h.changed) < kQuietMs ||
        !let_go(held_.begin() + static_cast<std::ptrdiff_t>(i), shown)) {
      ++i;
    }
  }
  return held_.size() < kMaxHeld;
}

bool HeldInboxes::make_room(const fs::path& shown) {
  if (has_room(shown)) return true;
  // A writer is least likely still to write to the file that changed longest ago.
  std::vector<std::size_t> order(held_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorted by change time, oldest first, so the file that changed longest ago is tried first.
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return held_[a].changed < held_[b].changed; });
  // Erasing stops the search, so the indices before it still hold.
  const bool freed = std::any_of(order.begin(), order.end(), [&](std::size_t i) {
    return let_go(held_.begin() + static_cast<std::ptrdiff_t>(i), shown);
  });
  if (freed) {
    log()->warn("import_memory_inbox: {} inboxes moved aside are held; let go of an older one",
                kMaxHeld);
  } else {
    log()->warn(
        "import_memory_inbox: {} inboxes moved aside are held, each with unread text that "
        "cannot be kept yet; holding no more",
        kMaxHeld);
  }
  return freed;
}

bool HeldInboxes::hold(common::UniqueFd&& fd, std::uint64_t consumed, const fs::path& shown) {
  if (!make_room(shown)) return false;
  // read and seen both start at consumed, and changed is now, so the new file waits kQuietMs
  // before has_room may let it go. On false above, fd is never moved from.
  held_.push_back(Held{std::move(fd), consumed, consumed, std::chrono::steady_clock::now()});
  return true;
}

}  // namespace commands::memory
