#include "velmoran/service/decision_signer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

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

std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  return out;
}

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
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return common::Error{"could not write " + temp.string()};
  FilePtr f(::fdopen(fd, "wb"));
  if (!f) {
    ::close(fd);
    return common::Error{"could not write " + temp.string()};
  }
  const bool written =
      PEM_write_PrivateKey(f.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
      std::fflush(f.get()) == 0 && ::fsync(fd) == 0;
  f.reset();
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return common::Error{"could not write " + path.string()};
  }
  return key;
}

}  // namespace

using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

struct DecisionSigner::Key {
  PkeyPtr pkey;
  // Set up for signing once: a copy per signature skips looking the algorithm up each time.
  // Only read after construction, so threads may copy it at once.
  MdCtxPtr ready{nullptr, &EVP_MD_CTX_free};
};

DecisionSigner::DecisionSigner(std::unique_ptr<Key> key) : key_(std::move(key)) {
  MdCtxPtr ready(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (ready && EVP_DigestSignInit(ready.get(), nullptr, nullptr, nullptr, key_->pkey.get()) == 1) {
    key_->ready = std::move(ready);
  }
  std::array<unsigned char, 32> raw{};
  std::size_t n = raw.size();
  if (EVP_PKEY_get_raw_public_key(key_->pkey.get(), raw.data(), &n) == 1) {
    public_key_ = base64(raw.data(), n);
  }
}

DecisionSigner::~DecisionSigner() = default;

common::Result<std::shared_ptr<const DecisionSigner>> DecisionSigner::load_or_create(
    const std::filesystem::path& path) {
  PkeyPtr key = read_key(path);
  if (!key) {
    std::error_code ec;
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
  if (signer->public_key().empty()) return common::Error{"the decision key has no public half"};
  return signer;
}

std::string DecisionSigner::sign(std::string_view message) const {
  MdCtxPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<unsigned char, 64> sig{};
  std::size_t n = sig.size();
  const bool ready = ctx && (key_->ready ? EVP_MD_CTX_copy_ex(ctx.get(), key_->ready.get()) == 1
                                         : EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr,
                                                              key_->pkey.get()) == 1);
  if (!ready ||
      EVP_DigestSign(ctx.get(), sig.data(), &n,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return {};
  }
  return base64(sig.data(), n);
}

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
