#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace common {

// 64 lower-case hexadecimal digits of the 32-byte BLAKE3 digest.
std::string blake3_hex(std::string_view data);

class Blake3 {
 public:
  Blake3();
  ~Blake3();
  Blake3(const Blake3&) = delete;
  Blake3& operator=(const Blake3&) = delete;
  Blake3(Blake3&&) noexcept;
  Blake3& operator=(Blake3&&) noexcept;

  void update(std::string_view data);
  std::string finalize_hex() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace common
