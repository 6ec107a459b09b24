#include "common/health_proof.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace common {

std::string health_proof(std::string_view admin_token, std::string_view nonce,
                         std::string_view decision_key) {
  std::string message = "velmoran-health-v1\n";
  message.append(nonce).append("\n").append(decision_key);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int n = 0;
  HMAC(EVP_sha256(), admin_token.data(), static_cast<int>(admin_token.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &n);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    out += kDigits[mac[i] >> 4];
    out += kDigits[mac[i] & 0xF];
  }
  return out;
}

}  // namespace common
