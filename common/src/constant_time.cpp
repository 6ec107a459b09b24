#include "common/constant_time.h"

#include <openssl/crypto.h>

namespace common {

bool constant_time_equals(std::string_view a, std::string_view b) {
  // The length is not secret (tokens have a fixed length); the bytes are.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace common
