// Protection of vault values at rest: AES-256-GCM under a per-user key file (mode 0600) in
// the data folder, made on first use. A protected value is "qmv1:" and the base64 text of
// nonce, ciphertext and tag; the entry's name is bound in as associated data, so a value
// cannot be moved to another name. Values without the prefix are plain (older files).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace base {

class VaultKey {
 public:
  // Reads the key file, or makes it when there is none.
  static common::Result<VaultKey> load_or_create(const std::filesystem::path& path);
  // Reads the key file; fails when there is none.
  static common::Result<VaultKey> load(const std::filesystem::path& path);

  std::string protect(std::string_view plain, std::string_view name) const;
  common::Result<std::string> unprotect(std::string_view text, std::string_view name) const;

 private:
  explicit VaultKey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  std::array<std::uint8_t, 32> bytes_;
};

bool is_protected_value(std::string_view text);

}  // namespace base
