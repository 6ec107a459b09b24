/*
 * Seals and opens vault values with AES-256-GCM through OpenSSL, under a 32-byte key read from or
 * created in a key file. load_or_create makes the file exclusively and falls back to load when
 * another writer got there first, so both callers end up with the same bytes. protect draws a
 * fresh nonce per call and lays out nonce, ciphertext and tag in one buffer before base64 and the
 * prefix. unprotect reverses that and checks the tag, with the entry's name as associated data on
 * both sides.
 */
#include "base/agent_platform/vault_crypto.h"

#include "common/unique_fd.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/fs.h"
#include "common/random.h"

namespace base {

namespace {

constexpr std::string_view kPrefix = "qmv1:";
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx new_ctx() {
  return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  // Four characters for each started three bytes: a 33-byte sealed buffer (12 nonce, 5 plain, 16
  // tag) gives 4 * 11 = 44 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::vector<std::uint8_t>> unbase64(std::string_view text) {
  // Only whole base64 quads are accepted, and the buffer then has room for three bytes per quad,
  // padding included.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // DecodeBlock counts the padding as zero bytes.
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  // Example: 32 bytes encode to 44 characters ending in one "=", so DecodeBlock reports 33 and one
  // byte is dropped here.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

common::Error key_error(const std::filesystem::path& path, std::string_view what) {
  return common::Error{"vault key " + path.string() + ": " + std::string(what)};
}

}  // namespace

bool is_protected_value(std::string_view text) {
  return text.starts_with(kPrefix);
}

common::Result<VaultKey> VaultKey::load(const std::filesystem::path& path) {
  auto text = common::read_file(path);
  if (!text) return text.error();
  // A key file of any other length, short or long, is refused rather than cut or padded.
  if (text->size() != 32) return key_error(path, "not a 32-byte key");
  std::array<std::uint8_t, 32> bytes{};
  std::memcpy(bytes.data(), text->data(), bytes.size());
  return VaultKey(bytes);
}

common::Result<VaultKey> VaultKey::load_or_create(const std::filesystem::path& path) {
  std::array<std::uint8_t, 32> bytes{};
  common::random_bytes(bytes);
  // O_EXCL: when two writers race, one key wins and both use it.
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    // The bytes drawn above are dropped and the existing file is read, which still fails when that
    // file is not 32 bytes long.
    if (errno == EEXIST) return load(path);
    return key_error(path, std::strerror(errno));
  }
  if (::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::fsync(fd.get()) != 0) {
    std::string reason = std::strerror(errno);
    ::unlink(path.c_str());
    return key_error(path, reason);
  }
  return VaultKey(bytes);
}

std::string VaultKey::protect(std::string_view plain, std::string_view name) const {
  // GCM's ciphertext is as long as the plain text, so the tag goes right after it at kNonce +
  // plain.size().
  std::vector<std::uint8_t> out(kNonce + plain.size() + kTag);
  common::random_bytes(std::span(out.data(), kNonce));
  auto ctx = new_ctx();
  int len = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_.data(), out.data());
  EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(name.data()),
                    static_cast<int>(name.size()));
  EVP_EncryptUpdate(ctx.get(), out.data() + kNonce, &len,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonce + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, out.data() + kNonce + plain.size());
  return std::string(kPrefix) + base64(out);
}

common::Result<std::string> VaultKey::unprotect(std::string_view text,
                                                std::string_view name) const {
  if (!is_protected_value(text)) return std::string(text);
  auto raw = unbase64(text.substr(kPrefix.size()));
  // Anything shorter than nonce plus tag (28 bytes) cannot be a sealed value; an empty plain text
  // gives exactly 28.
  if (!raw || raw->size() < kNonce + kTag) return common::Error{"damaged protected value"};
  const std::size_t n = raw->size() - kNonce - kTag;
  std::string plain(n, '\0');
  auto ctx = new_ctx();
  int len = 0;
  bool ok =
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_.data(), raw->data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(name.data()),
                        static_cast<int>(name.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        raw->data() + kNonce, static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, raw->data() + kNonce + n) == 1;
  unsigned char tail[16];
  // A wrong key, a different name or any changed byte fails the tag check in DecryptFinal, and
  // then no plain text is returned.
  if (!ok || EVP_DecryptFinal_ex(ctx.get(), tail, &len) != 1) {
    return common::Error{"protected value does not open with this user's vault key"};
  }
  return plain;
}

}  // namespace base
