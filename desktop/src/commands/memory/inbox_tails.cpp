#include "commands/memory/inbox_tails.h"

#include <sys/stat.h>
#include <unistd.h>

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
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(from + out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::Error{"cannot read " + shown.string(), std::strerror(errno)};
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kInboxMaxBytes) {
      return common::Error{shown.string() + " is larger than " + common::size_text(kInboxMaxBytes)};
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return common::Error{"cannot inspect " + shown.string(), std::strerror(errno)};
  }
  if (static_cast<std::uint64_t>(st.st_size) != from + out.size()) {
    out.resize(whole_blocks_end(out));
  }
  return out;
}

std::string HeldInboxes::take(const fs::path& shown) {
  std::string out;
  for (auto it = held_.begin(); it != held_.end();) {
    struct stat st {};
    if (::fstat(it->fd.get(), &st) != 0) {
      it = held_.erase(it);
      continue;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size != it->seen) it->changed = std::chrono::steady_clock::now();
    it->seen = size;
    // Cut short and written again: all it holds now came after the last read.
    if (size < it->consumed) it->consumed = 0;
    auto text = read_settled(it->fd.get(), it->consumed, shown);
    if (!text) {
      log()->warn("import_memory_inbox: let go of an inbox moved aside earlier: {}",
                  common::chained_text(text.error()));
      it = held_.erase(it);
      continue;
    }
    // One file's worth at a time at most; the rest waits for the next import.
    if (out.size() + text->size() > kInboxMaxBytes) {
      it->taken = 0;
      ++it;
      continue;
    }
    it->taken = text->size();
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    out += *text;
    ++it;
  }
  return out;
}

void HeldInboxes::commit() {
  for (auto& h : held_) {
    h.consumed += h.taken;
    h.taken = 0;
  }
}

bool HeldInboxes::has_room() {
  if (held_.size() < kMaxHeld) return true;
  std::erase_if(held_, [](const Held& h) {
    struct stat st {};
    const bool same =
        ::fstat(h.fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == h.seen;
    return same && base::elapsed_ms(h.changed) >= kQuietMs;
  });
  return held_.size() < kMaxHeld;
}

void HeldInboxes::hold(common::UniqueFd fd, std::uint64_t consumed) {
  held_.push_back(Held{std::move(fd), consumed, 0, consumed, std::chrono::steady_clock::now()});
}

}  // namespace commands::memory
