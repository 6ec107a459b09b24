// Inboxes that earlier imports moved aside and whose names are gone. The agent may still hold
// one open and append through that descriptor; the kernel keeps the file for as long as the app
// holds it too, so what arrives after an import is read by a later one instead of vanishing
// with the name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace commands::memory {

// The open file's bytes from `from` to its end. When it grew while it was read, a writer may be
// half-way through a block, so only whole blocks (up to the last "---" line) are returned.
common::Result<std::string> read_settled(int fd, std::uint64_t from,
                                         const std::filesystem::path& shown);

class HeldInboxes {
 public:
  // Enough for every import of a session; past it the one quiet the longest is let go.
  static constexpr std::size_t kMaxHeld = 16;

  // What was appended to each held file since its last committed read, each piece on lines of
  // its own.
  std::string take(const std::filesystem::path& shown);
  // What the last take() returned is now in the store or back in the inbox: never read again.
  void commit();
  // A moved-aside inbox whose name is gone, its first `consumed` bytes already taken in.
  void hold(common::UniqueFd fd, std::uint64_t consumed);

 private:
  struct Held {
    common::UniqueFd fd;
    std::uint64_t consumed = 0;
    std::uint64_t taken = 0;
    std::uint64_t seen = 0;       // its size at the last look
    std::uint64_t last_grew = 0;  // the look that last found it grown
  };
  std::vector<Held> held_;
  std::uint64_t looks_ = 0;
};

}  // namespace commands::memory
