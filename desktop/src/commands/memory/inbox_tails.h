// Inboxes that earlier imports moved aside and whose names are gone. The agent may still hold
// one open and append through that descriptor; the kernel keeps the file for as long as the app
// holds it too, so what arrives after an import is read by a later one instead of vanishing
// with the name.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace commands::memory {

// The most the inbox is read to; the app's own record is kept far below it.
inline constexpr std::uint64_t kInboxMaxBytes = 64u << 20;

// The open file's bytes from `from` to its end. When it grew while it was read, a writer may be
// half-way through a block, so only whole blocks (up to the last "---" line) are returned.
common::Result<std::string> read_settled(int fd, std::uint64_t from,
                                         const std::filesystem::path& shown);

class HeldInboxes {
 public:
  static constexpr std::size_t kMaxHeld = 16;
  // A held file is let go only once it has not changed for this long: a writer that opened it
  // just before it was moved aside has written by then.
  static constexpr std::int64_t kQuietMs = 5000;

  // `max_pending`: the most read from held files and not yet committed (a test makes it small).
  explicit HeldInboxes(std::uint64_t max_pending = kInboxMaxBytes) : max_pending_(max_pending) {}

  // What was appended to each held file since the last committed take, and what files let go
  // of held unread, each piece on lines of its own.
  std::string take(const std::filesystem::path& shown);
  // What the last take() returned is now in the store or back in the inbox: never read again.
  void commit();
  // Whether one more file can be held, letting go of quiet ones when all places are taken.
  // Without room the inbox must not be moved aside.
  bool has_room(const std::filesystem::path& shown);
  // Whether one more file can be held, letting go of the file that changed least recently
  // when all places are taken. A file is let go of only when what it holds unread is kept for
  // the next take: with the pending text full, none is, and there is no room.
  bool make_room(const std::filesystem::path& shown);
  // A moved-aside inbox whose name is gone, its first `consumed` bytes already taken in: held
  // once make_room() finds room, so at most kMaxHeld descriptors are ever held. False, `fd`
  // left with the caller, without room: ask make_room() before the file's name goes.
  [[nodiscard]] bool hold(common::UniqueFd&& fd, std::uint64_t consumed,
                          const std::filesystem::path& shown);
  std::size_t held() const { return held_.size(); }

 private:
  struct Held {
    common::UniqueFd fd;
    std::uint64_t read = 0;  // how far it was read
    std::uint64_t seen = 0;  // its size at the last look
    std::chrono::steady_clock::time_point changed;
  };
  enum class Gathered { All, Later, Unreadable };
  // Reads what `h` gained since it was last read into pending_.
  Gathered gather(Held& h, const std::filesystem::path& shown);
  // Closes the file once what it holds unread is kept in pending_; false, still held, when the
  // pending text has no room for it.
  bool let_go(std::vector<Held>::iterator it, const std::filesystem::path& shown);

  std::uint64_t max_pending_;
  std::vector<Held> held_;
  // Read from held files and not committed yet: given by every take() until commit().
  std::string pending_;
  // How much of pending_ the last take() gave.
  std::size_t taken_ = 0;
};

}  // namespace commands::memory
