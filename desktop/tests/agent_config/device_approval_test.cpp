/*
 * Tests two helpers that link the agent's device identity to the pairing files in its state
 * folder. ed25519_public_key_from_pem turns a PEM public key into a bare key string.
 * ensure_device_admin_scope reads identity/device.json and writes the device's entry in
 * devices/paired.json and identity/device-auth.json. It also removes the device's own pending
 * requests. The Device fixture names these files and writes an identity with kPem as its key, so
 * the public key expected in paired.json is the one the first case of PublicKeyFromPem yields.
 */
#include "base/agent_platform/device_approval.h"

#include <regex>

#include <gmock/gmock.h>

#include "sandbox.h"

namespace base::testing {
namespace {

// Used both as a parser case and as the public key of the identity that Device writes.
constexpr const char* kPem =
    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
    "-----END PUBLIC KEY-----\n";

TEST(PublicKeyFromPem, Cases) {
  struct Case {
    std::string pem;
    std::string key;
  };
  // The cases show that PEM lines and CRLF endings are stripped. The result keeps what follows the
  // shared leading bytes, re-encoded with + and / as - and _ and the padding dropped: "ab+c/d=="
  // becomes "ab-c_d". A bare prefix, a different leading part and empty input each yield an empty
  // string.
  const Case cases[] = {
      {kPem, "Gb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE"},
      {"-----BEGIN PUBLIC "
       "KEY-----\r\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\r\n"
       "-----END PUBLIC KEY-----\r\n",
       "Gb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE"},
      {"MCowBQYDK2VwAyEAab+c/d==", "ab-c_d"},
      {"MCowBQYDK2VwAyEA", ""},
      {"-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA\n-----END", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ed25519_public_key_from_pem(c.pem), c.key) << c.pem;
  // A full key yields 43 characters.
  EXPECT_EQ(ed25519_public_key_from_pem(kPem).size(), 43u);
}

class Device : public Sandbox {
 protected:
  fs::path identity() { return agent_state_dir() / "identity" / "device.json"; }
  fs::path paired() { return agent_state_dir() / "devices" / "paired.json"; }
  fs::path auth() { return agent_state_dir() / "identity" / "device-auth.json"; }
  fs::path pending() { return agent_state_dir() / "devices" / "pending.json"; }
  // The identity holds only deviceId and publicKeyPem; the default id is the one the create and
  // upgrade tests expect in paired.json.
  void write_identity(const std::string& id = "dev-0123456789") {
    spit(identity(), common::to_pretty(Json{{"deviceId", id}, {"publicKeyPem", kPem}}));
  }
  // The five scopes, in this order, that the device's entry and its token must carry afterwards.
  static Json scopes() {
    return Json::array({"operator.admin", "operator.read", "operator.write", "operator.approvals",
                        "operator.pairing"});
  }
};

// With the identity missing, unparsable, or holding a non-string deviceId, the call returns
// without creating either file.
TEST_F(Device, NoIdentityOrBadIdentityWritesNothing) {
  ensure_device_admin_scope();
  spit(identity(), "not json");
  ensure_device_admin_scope();
  spit(identity(), R"({"deviceId": 5})");
  ensure_device_admin_scope();
  EXPECT_FALSE(fs::exists(paired()));
  EXPECT_FALSE(fs::exists(auth()));
}

TEST_F(Device, CreatePairsWithAFreshTokenAndClearsOwnRequests) {
  write_identity();
  // Requests for this device, for another device and one non-object value let the test see that
  // only this device's requests go.
  spit(pending(), R"({"r1": {"deviceId": "dev-0123456789"}, "r2": {"deviceId": "other"},
                      "r3": {"deviceId": "dev-0123456789"}, "r4": "junk"})");
  ensure_device_admin_scope();
  Json entry = read_json(paired())["dev-0123456789"];
  const std::string token = entry["tokens"]["operator"]["token"];
  // The new token matches the textual form of a version 4 UUID.
  EXPECT_TRUE(std::regex_match(
      token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // One timestamp is used for createdAtMs, approvedAtMs and the token's createdAtMs, so all must
  // be equal.
  const auto now = entry["createdAtMs"];
  EXPECT_EQ(entry, (Json{{"deviceId", "dev-0123456789"},
                         {"publicKey", "Gb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE"},
                         {"displayName", "agent"},
                         {"platform", "windows"},
                         {"clientId", "gateway-client"},
                         {"clientMode", "backend"},
                         {"role", "operator"},
                         {"roles", {"operator"}},
                         {"scopes", scopes()},
                         {"approvedScopes", scopes()},
                         {"tokens",
                          {{"operator",
                            {{"token", token},
                             {"role", "operator"},
                             {"scopes", scopes()},
                             {"createdAtMs", now}}}}},
                         {"createdAtMs", now},
                         {"approvedAtMs", now}}));
  // device-auth.json holds version 1 and the same token and scopes, with the time as updatedAtMs.
  EXPECT_EQ(read_json(auth()), (Json{{"version", 1},
                                     {"deviceId", "dev-0123456789"},
                                     {"tokens",
                                      {{"operator",
                                        {{"token", token},
                                         {"role", "operator"},
                                         {"scopes", scopes()},
                                         {"updatedAtMs", now}}}}}}));
  // Only this device's requests are removed; the other device's request and the junk value stay.
  EXPECT_EQ(read_json(pending()), Json::parse(R"({"r2": {"deviceId": "other"}, "r4": "junk"})"));
  // Both written files are readable and writable by the owner only.
  EXPECT_EQ(mode_of(paired()), 0600u);
  EXPECT_EQ(mode_of(auth()), 0600u);
}

TEST_F(Device, UpgradeKeepsTokenAndTimes) {
  write_identity();
  // A device already paired with fewer scopes is widened in place rather than paired afresh.
  spit(paired(), R"({"dev-0123456789": {"approvedScopes": ["operator.read"], "scopes": [],
      "createdAtMs": 5, "publicKey": "pk", "tokens": {"operator": {"token": "T", "scopes": []}}},
      "other": {"approvedScopes": []}})");
  spit(auth(), R"({"tokens": {"operator": {"token": "T", "scopes": ["operator.read"]}}})");
  ensure_device_admin_scope();
  Json doc = read_json(paired());
  Json entry = doc["dev-0123456789"];
  EXPECT_EQ(entry["scopes"], scopes());
  EXPECT_EQ(entry["approvedScopes"], scopes());
  // The token "T" is kept and only its scopes are replaced.
  EXPECT_EQ(entry["tokens"]["operator"], (Json{{"token", "T"}, {"scopes", scopes()}}));
  EXPECT_EQ(entry["createdAtMs"], 5);
  EXPECT_EQ(entry["publicKey"], "pk");
  // Other devices' entries are copied through untouched.
  EXPECT_EQ(doc["other"], Json::parse(R"({"approvedScopes": []})"));
  EXPECT_EQ(read_json(auth())["tokens"]["operator"]["scopes"], scopes());
  EXPECT_EQ(read_json(auth())["tokens"]["operator"]["token"], "T");
}

TEST_F(Device, AlreadyAdminOrForeignFilesAreLeftAlone) {
  write_identity("short");
  const std::string admin =
      R"({"short": {"approvedScopes": ["operator.admin"], "scopes": ["operator.admin"]}})";
  spit(paired(), admin);
  spit(pending(), R"({"r1": {"deviceId": "short"}})");
  // A device that already holds operator.admin leaves paired.json and its pending requests byte
  // for byte.
  ensure_device_admin_scope();
  EXPECT_EQ(slurp(paired()), admin);
  EXPECT_EQ(slurp(pending()), R"({"r1": {"deviceId": "short"}})");

  // A document that is an array, unparsable or a string is not rewritten.
  for (const char* text : {"[1]", "{broken", "\"text\""}) {
    spit(paired(), text);
    ensure_device_admin_scope();
    EXPECT_EQ(slurp(paired()), text);
  }
  // A null document counts as empty; an entry that is no object is replaced.
  for (const char* text : {"null", R"({"short": "junk"})"}) {
    spit(paired(), text);
    ensure_device_admin_scope();
    EXPECT_EQ(read_json(paired())["short"]["approvedScopes"], scopes()) << text;
  }
}

}  // namespace
}  // namespace base::testing
