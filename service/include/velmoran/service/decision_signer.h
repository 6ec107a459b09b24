// The service's Ed25519 key: it signs every decision answer, so the plugin obeys only this
// service, and the app learns its public half from a /health proven with the admin token.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmoran::service {

class DecisionSigner {
 public:
  // The key in `path` (PEM, mode 0600); made there when missing or unreadable as a key.
  static common::Result<std::shared_ptr<const DecisionSigner>> load_or_create(
      const std::filesystem::path& path);
  ~DecisionSigner();
  DecisionSigner(const DecisionSigner&) = delete;
  DecisionSigner& operator=(const DecisionSigner&) = delete;

  struct Key;
  explicit DecisionSigner(std::unique_ptr<Key> key);  // Key is ours alone: made by load_or_create

  // The raw 32-byte public key, base64.
  const std::string& public_key() const { return public_key_; }
  // The Ed25519 signature of `message`, base64.
  std::string sign(std::string_view message) const;

 private:
  std::unique_ptr<Key> key_;
  std::string public_key_;
};

// What a decision's signature covers: the request as it arrived (method, target and the
// SHA-256 of its body) and the answer's body, so an answer cannot be moved to another request.
std::string decision_signing_text(std::string_view method, std::string_view target,
                                  std::string_view request_body, std::string_view answer_body);

}  // namespace velmoran::service
