// The service proves who it is: /health answers an HMAC of the client's nonce keyed by the admin
// token, and every decision answer is signed over the request it answers.
#include <sys/stat.h>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "common/health_proof.h"
#include "service_process.h"
#include "velmoran/service/decision_signer.h"

namespace velmoran::service::testing {
namespace {

std::string unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t size = static_cast<std::size_t>(n);
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --size;  // padding
  out.resize(size);
  return out;
}

bool verifies(const std::string& key_b64, const std::string& signature_b64,
              const std::string& text) {
  const std::string key = unbase64(key_b64), sig = unbase64(signature_b64);
  if (key.size() != 32 || sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  return pkey && ctx &&
         EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
}

class ServiceIdentity : public ::testing::Test {
 protected:
  void SetUp() override { service_.start(); }
  ServiceProcess service_;
};

TEST_F(ServiceIdentity, HealthProvesTheAdminTokenForTheClientsNonce) {
  const std::string nonce = "n0nce-0123456789abcdef";
  auto r = service_.request("GET", "/health?nonce=" + nonce);
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  const std::string key = j["decision_key"].get<std::string>();
  EXPECT_EQ(unbase64(key).size(), 32u);
  EXPECT_EQ(j["proof"], common::health_proof(service_.token(), nonce, key));
  EXPECT_NE(j["proof"], common::health_proof(service_.plugin_token(), nonce, key));
  EXPECT_NE(j["proof"], common::health_proof(service_.token(), nonce + "x", key));
  // The proof never shows the token itself, and without a nonce nothing is proven.
  EXPECT_EQ(r.body.find(service_.token()), std::string::npos);
  auto plain = service_.request("GET", "/health");
  EXPECT_FALSE(plain.json().contains("proof"));
  for (const char* bad : {"short", "has%20space-0123456789", "x"}) {
    EXPECT_EQ(service_.request("GET", std::string("/health?nonce=") + bad).status, 400) << bad;
  }
  // The key lives in the data folder, readable by its owner alone, and survives a restart.
  struct stat st {};
  ASSERT_EQ(::stat((service_.data_dir() / "decision-key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  service_.stop(SIGTERM);
  service_.start();
  EXPECT_EQ(service_.request("GET", "/health?nonce=" + nonce).json()["decision_key"], key);
}

TEST_F(ServiceIdentity, DecisionsAreSignedOverTheRequestTheyAnswer) {
  const std::string key =
      service_.request("GET", "/health?nonce=0123456789abcdef").json()["decision_key"];
  // Answers without a prompt are signed before their entry is stored, a prompt's after it.
  ASSERT_EQ(service_
                .request("POST", "/api/rules", service_.token(),
                         R"({"effect":"prompt","action_type":"exec"})",
                         {"Content-Type: application/json"})
                .status,
            201);
  struct Case {
    common::Json request;
    std::string decision;
  };
  const Case cases[] = {
      {{{"action_type", "fs_read"},
        {"tool_name", "read"},
        {"params", {{"path", "/home/u/.dravimor/credentials/key"}}}},
       "deny"},
      {{{"action_type", "exec"},
        {"tool_name", "bash"},
        {"request_id", "r-1"},
        {"params", {{"command", "cat /etc/hostname"}}}},
       "prompt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decision);
    const std::string body = common::to_compact(c.request);
    auto r = service_.request("POST", "/api/authorize", service_.plugin_token(), body,
                              {"Content-Type: application/json"});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.json()["decision"], c.decision) << r.body;
    // The answer names the entry that was stored for it.
    auto newest = service_.get("/api/audit?limit=1").json()["entries"];
    ASSERT_EQ(newest.size(), 1u) << newest.dump();
    EXPECT_EQ(newest[0]["id"], r.json()["log_id"]);
    const std::string signature = r.headers["x-velmoran-signature"];
    ASSERT_FALSE(signature.empty());
    EXPECT_TRUE(
        verifies(key, signature, decision_signing_text("POST", "/api/authorize", body, r.body)));
    // Moved to another request, or with its answer changed, the signature no longer holds.
    EXPECT_FALSE(verifies(key, signature,
                          decision_signing_text("POST", "/api/authorize", body + " ", r.body)));
    std::string flipped = r.body;
    flipped.replace(flipped.find(c.decision), 4, "xxxx");
    EXPECT_FALSE(
        verifies(key, signature, decision_signing_text("POST", "/api/authorize", body, flipped)));
  }
  const std::string body = common::to_compact(cases[0].request);
  // Refusals carry none: the plugin denies an unsigned answer anyway.
  auto refused =
      service_.request("POST", "/api/authorize", "wrong", body, {"Content-Type: application/json"});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.headers.count("x-velmoran-signature"), 0u);
}

}  // namespace
}  // namespace velmoran::service::testing
