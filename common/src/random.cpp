#include "common/random.h"

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace common {

namespace {

// Bumped in a forked child, whose copy of a thread's unused random bytes its parent may use too.
std::atomic<std::uint64_t> fork_generation{0};
[[maybe_unused]] const int fork_watch = ::pthread_atfork(
    nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });

// Bytes from the kernel fetched a few hundred at a time: one system call per 32 ids instead of
// one per id. A byte handed out is wiped, so the buffer never holds an id already given.
class RandomReserve {
 public:
  void take(std::span<std::uint8_t> out) {
    std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
    if (generation != generation_) {
      generation_ = generation;
      used_ = bytes_.size();
    }
    if (bytes_.size() - used_ < out.size()) {
      random_bytes(bytes_);
      used_ = 0;
    }
    std::memcpy(out.data(), bytes_.data() + used_, out.size());
    std::fill_n(bytes_.data() + used_, out.size(), std::uint8_t{0});
    used_ += out.size();
  }

 private:
  std::array<std::uint8_t, 512> bytes_{};
  std::size_t used_ = bytes_.size();
  std::uint64_t generation_ = 0;
};

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a secure source no token or id may be made at all.
      std::fputs("getrandom failed\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string uuid_v4() {
  static thread_local RandomReserve reserve;
  std::uint8_t b[16];
  reserve.take(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

std::string random_alnum(std::size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kSize = sizeof kAlphabet - 1;  // 62
  constexpr unsigned kLimit = 256 - (256 % kSize);  // rejection keeps the draw unbiased
  std::string out;
  out.reserve(n);
  std::uint8_t buf[64];
  while (out.size() < n) {
    random_bytes(buf);
    for (std::uint8_t byte : buf) {
      if (byte >= kLimit) continue;
      out += kAlphabet[byte % kSize];
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace common
