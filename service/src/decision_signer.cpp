/*
 * Holds the Ed25519 key that signs decision answers. load_or_create reads a PEM key, or generates
 * one and writes it beside the target before renaming it into place. It then builds a
 * DecisionSigner, whose constructor copies the key into libsodium form and compares the public key
 * libsodium derives with the one OpenSSL holds. A signer that fails this check has an empty public
 * key, and load_or_create refuses it. decision_signing_text builds the exact bytes that a
 * signature covers.
 */
#include "velmoran/service/decision_signer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <vector>

namespace velmoran::service {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;

// The buffer is 4*ceil(n/3) characters plus one for the terminator that EVP_EncodeBlock writes,
// and it is trimmed to the count that was written. For example, a 64-byte signature gets 89 bytes
// and ends as 88 characters, and a 32-byte public key ends as 44.
std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  return out;
}

// Lower-case hex with the high nibble first, two characters per byte. For example, 0xA7 becomes
// "a7", and a SHA-256 digest becomes 64 characters.
std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xF];
  }
  return out;
}

// Returns null when the file cannot be opened, is not a PEM private key, or holds a key that is
// not Ed25519. In each of these cases load_or_create generates a new key in its place.
PkeyPtr read_key(const std::filesystem::path& path) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) return nullptr;
  PkeyPtr key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
  if (key && EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
  return key;
}

common::Result<PkeyPtr> create_key(const std::filesystem::path& path) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &raw) <= 0) {
    return common::Error{"could not make the decision signing key"};
  }
  PkeyPtr key(raw);
  // Written beside and renamed into place, created 0600 so the secret is never readable.
  const std::filesystem::path temp = path.string() + ".tmp";
  ::unlink(temp.c_str());
  // Mode 0600 applies only when a file is created. Removing any leftover temp file first and then
  // opening with O_EXCL makes the file new, so that mode is the one it gets.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return common::Error{"could not write " + temp.string()};
  FilePtr f(::fdopen(fd, "wb"));
  // On success the FILE takes over the descriptor. On failure the descriptor is still owned here
  // and must be closed by hand.
  if (!f) {
    ::close(fd);
    return common::Error{"could not write " + temp.string()};
  }
  // The buffers are flushed and then fsynced before the rename, so the name never points at a key
  // file whose contents are not yet on disk.
  const bool written =
      PEM_write_PrivateKey(f.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
      std::fflush(f.get()) == 0 && ::fsync(fd) == 0;
  // The file is closed before the rename. If the rename fails, the temp file is removed so no copy
  // of the secret stays behind.
  f.reset();
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return common::Error{"could not write " + path.string()};
  }
  return key;
}

}  // namespace

struct DecisionSigner::Key {
  PkeyPtr pkey;  // as read from the PEM file; dropped once `secret` is derived from it
  // The same key in libsodium's form, which signs in about half OpenSSL's time; Ed25519
  // signatures are deterministic, so both give the same bytes.
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
  bool usable = false;
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // The libsodium secret is wiped when the Key is destroyed.
  ~Key() { sodium_memzero(secret.data(), secret.size()); }
};

// The 32-byte OpenSSL private key is the seed from which libsodium derives its secret and public
// key. The signer is marked usable, and its base64 public key is set, only when the derived public
// key matches OpenSSL's byte for byte. Otherwise the public key stays empty.
DecisionSigner::DecisionSigner(std::unique_ptr<Key> key) : key_(std::move(key)) {
  std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
  std::size_t seed_size = seed.size();
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> derived{};
  std::array<unsigned char, 32> raw{};
  std::size_t n = raw.size();
  if (sodium_init() >= 0 &&
      EVP_PKEY_get_raw_private_key(key_->pkey.get(), seed.data(), &seed_size) == 1 &&
      seed_size == seed.size() &&
      crypto_sign_seed_keypair(derived.data(), key_->secret.data(), seed.data()) == 0 &&
      EVP_PKEY_get_raw_public_key(key_->pkey.get(), raw.data(), &n) == 1 && n == raw.size() &&
      sodium_memcmp(raw.data(), derived.data(), raw.size()) == 0) {
    key_->usable = true;
    public_key_ = base64(raw.data(), n);
  }
  // The seed is wiped and the OpenSSL key dropped whether or not the setup succeeded.
  sodium_memzero(seed.data(), seed.size());
  key_->pkey.reset();  // its secret now lives in `secret` alone
}

DecisionSigner::~DecisionSigner() = default;

common::Result<std::shared_ptr<const DecisionSigner>> DecisionSigner::load_or_create(
    const std::filesystem::path& path) {
  PkeyPtr key = read_key(path);
  if (!key) {
    std::error_code ec;
    // A failure to create the folder is not reported here. create_key's open then fails and
    // reports the temp path instead.
    std::filesystem::create_directories(path.parent_path(), ec);
    auto made = create_key(path);
    if (!made) return made.error();
    key = std::move(*made);
  } else {
    ::chmod(path.c_str(), 0600);
  }
  auto holder = std::make_unique<Key>();
  holder->pkey = std::move(key);
  std::shared_ptr<const DecisionSigner> signer =
      std::make_shared<DecisionSigner>(std::move(holder));
  // An empty public key is the only sign that the constructor's derivation or check failed.
  if (signer->public_key().empty())
    return common::Error{"the decision key could not be set up for signing"};
  return signer;
}

// Returns the base64 form of a 64-byte detached signature, which is 88 characters. It returns an
// empty string when the key is unusable or signing fails.
std::string DecisionSigner::sign(std::string_view message) const {
  if (!key_->usable) return {};
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  if (crypto_sign_detached(sig.data(), nullptr,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           key_->secret.data()) != 0) {
    return {};
  }
  return base64(sig.data(), sig.size());
}

// The signed text is "velmoran-decision-v1\n", then "METHOD target\n", then the lower-case hex
// SHA-256 of the request body and "\n", then the answer body verbatim. The request body is covered
// only through its digest.
std::string decision_signing_text(std::string_view method, std::string_view target,
                                  std::string_view request_body, std::string_view answer_body) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(request_body.data()), request_body.size(),
         digest.data());
  std::string text = "velmoran-decision-v1\n";
  text.append(method).append(" ").append(target).append("\n");
  text += hex(digest.data(), digest.size());
  text += "\n";
  text.append(answer_body);
  return text;
}

}  // namespace velmoran::service
