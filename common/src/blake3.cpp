#include "common/blake3.h"

#include <blake3.h>

namespace common {

namespace {
std::string to_hex(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  return out;
}
}  // namespace

struct Blake3::State {
  blake3_hasher hasher;
};

Blake3::Blake3() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }
Blake3::~Blake3() = default;
Blake3::Blake3(Blake3&&) noexcept = default;
Blake3& Blake3::operator=(Blake3&&) noexcept = default;

void Blake3::update(std::string_view data) {
  blake3_hasher_update(&state_->hasher, data.data(), data.size());
}

std::string Blake3::finalize_hex() const {
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&state_->hasher, out, sizeof out);
  return to_hex(out, sizeof out);
}

std::string blake3_hex(std::string_view data) {
  Blake3 h;
  h.update(data);
  return h.finalize_hex();
}

}  // namespace common
